#include "SpiLib.h"

namespace {

// One read-modify-write of SPICON: a 16-bit load, then a 16-bit store.
inline void SetSpicon(SPI_TypeDef* pSPI, uint16_t bits)
{
    pSPI->SPICON = static_cast<uint16_t>(pSPI->SPICON | bits);
}

inline void ClearSpicon(SPI_TypeDef* pSPI, uint16_t bits)
{
    pSPI->SPICON = static_cast<uint16_t>(pSPI->SPICON & ~bits);
}

}  // namespace

extern "C" {

int SpiCfg(SPI_TypeDef* pSPI, int iFifoSize, int iMasterEn, int iConfig)
{
    pSPI->SPICON = static_cast<uint16_t>(iFifoSize | iMasterEn | iConfig);
    return 1;
}

int SpiBaud(SPI_TypeDef* pSPI, int iClkDiv, int iCserr)
{
    pSPI->SPIDIV = static_cast<uint16_t>(iClkDiv | iCserr);
    return 1;
}

int SpiRx(SPI_TypeDef* pSPI)
{
    return pSPI->SPIRX;
}

int SpiTx(SPI_TypeDef* pSPI, int iTx)
{
    pSPI->SPITX = static_cast<uint8_t>(iTx);
    return 1;
}

int SpiSta(SPI_TypeDef* pSPI)
{
    return pSPI->SPISTA;
}

// A FIFO is emptied while its flush bit is 1, so a flush is a pulse: raise
// the bit, then drop it, leaving every other SPICON bit as it was.
int SpiFifoFlush(SPI_TypeDef* pSPI, int iTxFlush, int iRxFlush)
{
    if (iTxFlush == SPICON_TFLUSH_EN) {
        SetSpicon(pSPI, SPICON_TFLUSH_EN);
        ClearSpicon(pSPI, SPICON_TFLUSH_EN);
    }
    if (iRxFlush == SPICON_RFLUSH_EN) {
        SetSpicon(pSPI, SPICON_RFLUSH_EN);
        ClearSpicon(pSPI, SPICON_RFLUSH_EN);
    }
    return 1;
}

// Unlike SpiFifoFlush these leave the bit as asked, so a caller can hold a
// FIFO in flush with one call and release it with the next.
int SpiTxFifoFlush(SPI_TypeDef* pSPI, int iTxFlush)
{
    if (iTxFlush == SPICON_TFLUSH_EN)
        SetSpicon(pSPI, SPICON_TFLUSH_EN);
    else
        ClearSpicon(pSPI, SPICON_TFLUSH_EN);
    return 1;
}

int SpiRxFifoFlush(SPI_TypeDef* pSPI, int iRxFlush)
{
    if (iRxFlush == SPICON_RFLUSH_EN)
        SetSpicon(pSPI, SPICON_RFLUSH_EN);
    else
        ClearSpicon(pSPI, SPICON_RFLUSH_EN);
    return 1;
}

int SpiDma(SPI_TypeDef* pSPI, int iDmaRxSel, int iDmaTxSel, int iDmaEn)
{
    pSPI->SPIDMA = static_cast<uint16_t>(iDmaRxSel | iDmaTxSel | iDmaEn);
    return 1;
}

int SpiCountRd(SPI_TypeDef* pSPI)
{
    return pSPI->SPICNT;
}

}
