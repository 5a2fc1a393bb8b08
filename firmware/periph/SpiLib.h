#pragma once
// Register-level driver of the SPI controllers. Every function takes the
// controller's block and does a handful of register accesses; none waits,
// checks an argument or keeps state. Arguments are register values already
// in place (SPICON_MASEN_EN, SPIDIV_BCRST_EN, ...).

#include "SpiRegs.h"

extern "C" {

int SpiCfg(SPI_TypeDef* pSPI, int iFifoSize, int iMasterEn, int iConfig);
int SpiBaud(SPI_TypeDef* pSPI, int iClkDiv, int iCserr);
int SpiRx(SPI_TypeDef* pSPI);
int SpiTx(SPI_TypeDef* pSPI, int iTx);
int SpiSta(SPI_TypeDef* pSPI);
int SpiFifoFlush(SPI_TypeDef* pSPI, int iTxFlush, int iRxFlush);
int SpiTxFifoFlush(SPI_TypeDef* pSPI, int iTxFlush);
int SpiRxFifoFlush(SPI_TypeDef* pSPI, int iRxFlush);
int SpiDma(SPI_TypeDef* pSPI, int iDmaRxSel, int iDmaTxSel, int iDmaEn);
int SpiCountRd(SPI_TypeDef* pSPI);

}
