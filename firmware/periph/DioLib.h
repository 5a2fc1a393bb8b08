#pragma once
// Register-level driver of the digital I/O ports. Every function takes the
// port's block; none waits, checks an argument or keeps state.
//
// Whole-port functions store whole registers: arguments are register values
// already in place, one bit per pin (two in GPCON), cut to the register's
// width. Per-pin functions take a pin number 0 to 7 and an unshifted field
// value, and change that pin's field by one read-modify-write. The value is
// added into the cleared field, not masked to it, so a value wider than the
// field carries into the next pin's; a pin number past the register's last
// field changes nothing and stores the old value back.
//
// The output functions store, then read the same register back once and
// return what the read gives, which is what the port reports rather than
// what was asked for.

#include "GpioRegs.h"

extern "C" {

// GPCON <- iMpx: every pin's function code at once.
int DioCfg(GPIO_TypeDef* pPort, int iMpx);
// GPOEN <- iOen, then GPPUL <- iPul, then GPOCE <- iOce.
int DioDrv(GPIO_TypeDef* pPort, int iOen, int iPul, int iOce);
int DioOen(GPIO_TypeDef* pPort, int iOen);
int DioPul(GPIO_TypeDef* pPort, int iPul);
int DioOce(GPIO_TypeDef* pPort, int iOce);
// Every pin an open-circuit output at level 1, which the port does not
// drive: GPOCE, then GPOEN, then GPOUT all ones.
int DioTriState(GPIO_TypeDef* pPort);

// Pin iPin's 2-bit function code in GPCON.
int DioCfgPin(GPIO_TypeDef* pPort, int iPin, int iMode);
// Pin iPin's bit in GPOEN, GPPUL or GPOCE.
int DioOenPin(GPIO_TypeDef* pPort, int iPin, int iOen);
int DioPulPin(GPIO_TypeDef* pPort, int iPin, int iPul);
int DioOcePin(GPIO_TypeDef* pPort, int iPin, int iOce);
// Pin iPin an open-circuit output at level 1: its bit set in GPOCE, then in
// GPOEN, then in GPOUT, each by a read-modify-write.
int DioTriStatePin(GPIO_TypeDef* pPort, int iPin);

// The pin levels, one read of GPIN.
int DioRd(GPIO_TypeDef* pPort);
// GPOUT <- iVal, or a 1 per pin to set, clear or toggle in the output latch;
// each returns one read of the register it wrote.
int DioWr(GPIO_TypeDef* pPort, int iVal);
int DioSet(GPIO_TypeDef* pPort, int iVal);
int DioClr(GPIO_TypeDef* pPort, int iVal);
int DioTgl(GPIO_TypeDef* pPort, int iVal);

}
