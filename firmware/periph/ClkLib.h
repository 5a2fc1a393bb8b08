#pragma once
// Register-level driver of the clock control unit: the system clock source
// and dividers, the peripheral clock dividers, peripheral clock gating and
// the crystal oscillator. There is one block, so no function takes one; none
// waits, checks an argument or keeps state.

#include "ClkCtlRegs.h"

extern "C" {

// Divider and source arguments are field codes (a divider code n divides by
// 2 to the power n), shifted into place here; iSysClockDiv is the whole
// CLKSYSDIV image.
int ClkCfg(int iCd, int iClkSrc, int iSysClockDiv, int iClkOut);
// SPI0 and SPI1 share iSpiCd.
int ClkSel(int iSpiCd, int iI2cCd, int iUrtCd, int iPwmCd);
// The whole CLKDIS image: a 1 stops that peripheral's clock.
int ClkDis(int iClkDis);
// Returns XOSCCON as read back after the store.
int XOSCCfg(int iXosc);

}
