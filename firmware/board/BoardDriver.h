#pragma once
// Board support: ties the on-chip peripherals to this board's wiring. SPI0
// reaches the accelerometer (chip select on port 1 pin 7), the UART the
// serial console (receive on port 0 pin 1, transmit on port 0 pin 2).

#include <cstdint>

extern "C" {

// Shared with UART_Int_Handler: every access is one byte load or store.
extern volatile uint8_t ucComRx;          // the last byte taken from COMRX
extern volatile uint8_t ucWaitForRX;      // 1 while the foreground waits for a byte
extern volatile uint8_t ucTxBufferEmpty;  // set once the transmit-empty source was seen

// Puts the chip into its one working configuration; its last act makes the
// UART interrupt live.
void BoardInitialise(void);
void UARTINIT(void);

// Busy-waits 32 x DelayTime iterations of an empty loop: the time is only
// what those iterations take at the undivided core clock.
void Delay1(uint32_t DelayTime);

// Exchanges NoOfBytes bytes (at most four, the depth of the FIFOs) over SPI0:
// InputBuff[k] receives the byte clocked in while OutputBuff[k] went out.
// The caller frames the transfer with the device's chip select. InputBuff may
// be OutputBuff: every byte is queued before the first answer is stored.
void SpiFunction(const uint8_t* OutputBuff, uint8_t* InputBuff, uint32_t NoOfBytes);

// Blocking console output: each byte has left the transmitter on return.
void PutChar(uint8_t SendCh);
uint32_t PutString(const char* SendStr);
// The lowest BytesNumber hexadecimal digits of SendData, upper case, most
// significant first; nothing for counts of 0 or above 8.
void PutData(uint32_t SendData, uint8_t BytesNumber);

// The first byte the UART interrupt captures after the call.
uint32_t RecString(void);
// NoOfBytes received bytes joined into one value, the first most significant.
uint32_t ReceiveFromUart(uint8_t NoOfBytes);

void UART_Int_Handler(void);

}
