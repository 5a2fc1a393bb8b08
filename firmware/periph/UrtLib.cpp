#include "UrtLib.h"

#include "ClkCtlRegs.h"

namespace {

// The UART's root clock is the internal oscillator.
constexpr int kRootClockHz = 16000000;
constexpr int kUartCdShift = 9;
// The transmitter divides its clock by 32 per bit, then by COMDIV and by the
// fractional factor M + N/2048.
constexpr int kClocksPerBit = 32;
constexpr int kFractionOne = 2048;
// 2048 / 32, so that 64 x 16 MHz / iDiv is 2048 x the UART clock / 32.
constexpr int kFractionPerClock = kFractionOne / kClocksPerBit;
constexpr uint16_t kFbrM1 = 0x1u << 11;

}  // namespace

extern "C" {

int UrtCfg(UART_TypeDef* pPort, int iBaud, int iBits, int iFormat)
{
    const int code = (pCLKCTL->CLKCON1 & CLKCON1_UARTCD_MSK) >> kUartCdShift;
    int iDiv = 1 << code;
    if (pCLKCTL->CLKSYSDIV & CLKSYSDIV_DIV2EN)
        iDiv = iDiv * 2;

    // Where no 16-bit divisor can express the rate, the divisor registers are
    // left alone rather than loaded with one that sends at some other rate.
    if (iBaud >= 1) {
        const int i1 = (kRootClockHz / (iDiv * kClocksPerBit)) / iBaud;
        if (i1 >= 1 && i1 <= COMDIV_VALUE_MSK) {
            pPort->COMDIV = static_cast<uint16_t>(i1);
            // t is 2048 x (M + N/2048): the rate left over after COMDIV, in
            // 2048ths. Dividing 64 x 16 MHz by iDiv (rather than 64 by iDiv
            // first) keeps the slow UART clocks of 128 and 256 exact.
            const int t = ((kFractionPerClock * kRootClockHz / iDiv) / i1) / iBaud;
            pPort->COMFBR = static_cast<uint16_t>(((t - kFractionOne) & 0xFFFF) | COMFBR_ENABLE |
                                                  kFbrM1);
        }
    }
    pPort->COMIEN = 0;
    pPort->COMLCR = static_cast<uint8_t>((iFormat & 0x3C) | (iBits & COMLCR_WLS_MSK));
    return pPort->COMLSR;
}

int UrtBrk(UART_TypeDef* pPort, int iBrk)
{
    if (iBrk != 0)
        pPort->COMLCR = static_cast<uint8_t>(pPort->COMLCR | COMLCR_BRK);
    else
        pPort->COMLCR = static_cast<uint8_t>(pPort->COMLCR & 0x3F);
    return pPort->COMLSR;
}

int UrtLinSta(UART_TypeDef* pPort)
{
    return pPort->COMLSR;
}

int UrtTx(UART_TypeDef* pPort, int iTx)
{
    if (pPort->COMLSR & COMLSR_THRE) {
        pPort->COMTX = static_cast<uint8_t>(iTx);
        return 1;
    }
    return 0;
}

int UrtRx(UART_TypeDef* pPort)
{
    return pPort->COMRX;
}

int UrtMod(UART_TypeDef* pPort, int iMcr, int iWr)
{
    if (iWr != 0)
        pPort->COMMCR = static_cast<uint8_t>(iMcr);
    return pPort->COMMSR;
}

int UrtModSta(UART_TypeDef* pPort)
{
    return pPort->COMMSR;
}

int UrtDma(UART_TypeDef* pPort, int iDmaSel)
{
    pPort->COMIEN = static_cast<uint8_t>((pPort->COMIEN & ~(COMIEN_EDMAR | COMIEN_EDMAT)) | iDmaSel);
    return 1;
}

int UrtIntCfg(UART_TypeDef* pPort, int iIrq)
{
    pPort->COMIEN = static_cast<uint8_t>(iIrq);
    return 1;
}

int UrtIntSta(UART_TypeDef* pPort)
{
    return pPort->COMIIR;
}

}
