#include "BoardDriver.h"

#include "SpiLib.h"

extern "C" {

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

}
