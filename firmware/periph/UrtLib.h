#pragma once
// Register-level driver of the UART. Every function takes the UART's block
// and does a handful of register accesses; none waits or keeps state.
// Arguments are register values already in place (COMLCR_WLS_8BITS,
// COMIEN_ERBFI, ...); readers return the register zero-extended.

#include "UartRegs.h"

extern "C" {

// Sets the baud-rate divisors for iBaud from the UART clock divider in force
// now, disables every interrupt source and DMA request, sets the word length
// (iBits) and the stop-bit and parity format (iFormat). Returns COMLSR.
int UrtCfg(UART_TypeDef* pPort, int iBaud, int iBits, int iFormat);
// iBrk non-zero holds the transmit line low; zero releases it. Returns COMLSR.
int UrtBrk(UART_TypeDef* pPort, int iBrk);
int UrtLinSta(UART_TypeDef* pPort);
// Hands iTx to the transmitter if its holding register is free: 1 if it was
// written, 0 if not.
int UrtTx(UART_TypeDef* pPort, int iTx);
int UrtRx(UART_TypeDef* pPort);
// Writes iMcr to COMMCR only if iWr is non-zero. Returns COMMSR.
int UrtMod(UART_TypeDef* pPort, int iMcr, int iWr);
int UrtModSta(UART_TypeDef* pPort);
// Replaces the two DMA request enables with those of iDmaSel; other bits of
// iDmaSel are ORed in as well.
int UrtDma(UART_TypeDef* pPort, int iDmaSel);
int UrtIntCfg(UART_TypeDef* pPort, int iIrq);
int UrtIntSta(UART_TypeDef* pPort);

}
