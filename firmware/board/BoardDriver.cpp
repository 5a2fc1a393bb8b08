#include "BoardDriver.h"

#include "ClkLib.h"
#include "DioLib.h"
#include "Nvic.h"
#include "SpiLib.h"
#include "UrtLib.h"
#include "WdtLib.h"

// The flags are initialised data, at the start of RAM.
extern "C" {
__attribute__((section(".data.board_flags"))) volatile uint8_t ucComRx = 0;
__attribute__((section(".data.board_flags"))) volatile uint8_t ucWaitForRX = 0;
__attribute__((section(".data.board_flags"))) volatile uint8_t ucTxBufferEmpty = 0;
}

namespace {

constexpr int kAccelChipSelect = GP1OEN_OEN7_OUT;  // port 1 pin 7, the only output
constexpr int kConsoleBaud = 115200;

// Pin function codes, unshifted, as DioCfgPin takes them.
constexpr int kFunctionGpio = 0;
constexpr int kFunctionSpi0 = 2;
constexpr int kFunctionUart = 3;

}  // namespace

extern "C" {

void BoardInitialise(void)
{
    // A watchdog time-out raises its interrupt, never enabled, instead of
    // resetting the chip; the watchdog keeps running.
    WdtCfg(T3CON_PRE_DIV1, T3CON_IRQ_EN, T3CON_PD_DIS);

    // Clocks on for SPI0, SPI1, the UART, DMA and the ADC; the core and the
    // UART and SPI dividers undivided from the 16 MHz internal oscillator.
    ClkDis(CLKDIS_DISI2CCLK | CLKDIS_DISPWMCLK | CLKDIS_DIST0CLK | CLKDIS_DIST1CLK |
           CLKDIS_DISDACCLK);
    ClkCfg(0, 0, 0, 0);  // divide by 1, internal oscillator, no halving, clock out 0
    ClkSel(0, 0, 0, 7);  // SPI, I2C, UART by 1; PWM by 128

    DioCfgPin(pGP1, 4, kFunctionSpi0);  // MISO
    DioCfgPin(pGP1, 5, kFunctionSpi0);  // SCLK
    DioCfgPin(pGP1, 6, kFunctionSpi0);  // MOSI
    DioCfgPin(pGP1, 7, kFunctionGpio);  // the accelerometer's chip select
    // The latch still holds 0, so chip select goes low here and stays low
    // until the first frame ends.
    DioOen(pGP1, kAccelChipSelect);

    SpiBaud(pSPI0, 7, SPIDIV_BCRST_EN);
    SpiCfg(pSPI0, SPICON_MOD_TX4RX4, SPICON_MASEN_EN,
           SPICON_CON_EN | SPICON_RXOF_EN | SPICON_ZEN_EN | SPICON_TIM_TXWR | SPICON_ENABLE_EN);
    SpiFifoFlush(pSPI0, SPICON_TFLUSH_EN, SPICON_RFLUSH_EN);

    // UrtCfg reads the clock dividers set above.
    UARTINIT();

    // Last: from here on the UART interrupt may preempt anything.
    NVIC_EnableIRQ(UART_IRQn);
}

void UARTINIT(void)
{
    pGP0->GPCON = static_cast<uint16_t>(pGP0->GPCON | GP0CON_CON1_UARTRXD | GP0CON_CON2_UARTTXD);
    DioCfgPin(pGP0, 1, kFunctionUart);
    DioCfgPin(pGP0, 2, kFunctionUart);
    UrtCfg(pUART, kConsoleBaud, COMLCR_WLS_8BITS, 0);  // 8 data bits, 1 stop, no parity
    UrtMod(pUART, COMMCR_DTR_EN, 0);  // write flag 0: COMMCR keeps its reset value
    UrtIntCfg(pUART, COMIEN_EDMAR | COMIEN_EDMAT | COMIEN_EDSSI | COMIEN_ELSI | COMIEN_ETBEI |
                         COMIEN_ERBFI);
}

void Delay1(uint32_t DelayTime)
{
    while (DelayTime != 0) {
        // The empty asm hides the counter's value from the optimiser, so no
        // iteration can be folded away or merged, and the counter stays in
        // a register: the loop touches no memory.
        for (uint8_t i = 0; i < 32; ++i)
            asm volatile("" : "+r"(i));
        --DelayTime;
    }
}

void SpiFunction(const uint8_t* OutputBuff, uint8_t* InputBuff, uint32_t NoOfBytes)
{
    // Queue every byte first: each write to SPITX starts its own transfer,
    // and the controller shifts them out back to back.
    for (int i = 0; static_cast<uint32_t>(i) < NoOfBytes; ++i)
        SpiTx(pSPI0, OutputBuff[i]);

    // Each byte sent clocks exactly one byte into the receive FIFO; once the
    // last one is there, the last bit has left the wire.
    for (int i = 0; static_cast<uint32_t>(i) < NoOfBytes; ++i) {
        while ((SpiSta(pSPI0) & SPISTA_RXFSTA_MSK) == 0) {
        }
        InputBuff[i] = static_cast<uint8_t>(SpiRx(pSPI0));
    }
}

void PutChar(uint8_t SendCh)
{
    UrtTx(pUART, SendCh);
    // Wait for the transmitter, not just the holding register, to empty: the
    // byte has then left the pin.
    while ((UrtLinSta(pUART) & COMLSR_TEMT) == 0) {
    }
}

uint32_t PutString(const char* SendStr)
{
    uint32_t Length = 0;
    while (SendStr[Length] != 0) {
        PutChar(static_cast<uint8_t>(SendStr[Length]));
        ++Length;
    }
    return Length;
}

void PutData(uint32_t SendData, uint8_t BytesNumber)
{
    uint8_t SendTemp[8];
    for (int k = 0; k < 8; ++k)
        SendTemp[k] = static_cast<uint8_t>((SendData >> (28 - 4 * k)) & 0xF);
    // A count of 0, or above 8, wraps the start past the last digit.
    for (uint8_t i = static_cast<uint8_t>(8 - BytesNumber); i < 8; ++i) {
        const uint8_t d = SendTemp[i];
        PutChar(static_cast<uint8_t>(d < 10 ? 0x30 + d : 0x37 + d));
    }
}

uint32_t RecString(void)
{
    ucWaitForRX = 1;
    while (ucWaitForRX != 0) {
    }
    return ucComRx;
}

uint32_t ReceiveFromUart(uint8_t NoOfBytes)
{
    // TempData holds four bytes, all a 32-bit result can keep. A longer
    // request still takes every byte it asked for; the joining below shifts
    // the earlier ones out, so only the last four are kept, in a ring.
    uint32_t TempData[4];
    uint32_t value = 0;
    for (uint8_t i = 0; i < NoOfBytes; ++i) {
        Delay1(0x6000);
        TempData[i & 3] = RecString();
    }
    const uint8_t kept = NoOfBytes < 4 ? NoOfBytes : 4;
    for (uint8_t i = 0; i < kept; ++i)
        value = (value << 8) | TempData[(NoOfBytes - kept + i) & 3];
    return value;
}

void UART_Int_Handler(void)
{
    UrtLinSta(pUART);  // read first, as the line status source wants
    const uint8_t ucCOMIID0 = static_cast<uint8_t>(UrtIntSta(pUART));
    // Single bits of the identification, not the source code as a whole:
    // receive line status (0x06) counts as both.
    if ((ucCOMIID0 & 0x02) == 0x02)
        ucTxBufferEmpty = 1;
    if ((ucCOMIID0 & 0x04) == 0x04) {
        ucComRx = static_cast<uint8_t>(UrtRx(pUART));
        // The byte is stored before the flag tells the foreground.
        ucWaitForRX = 0;
    }
}

}
