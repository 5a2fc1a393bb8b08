#pragma once
// The accelerometer's register protocol over SPI0. Each operation is one
// frame on the bus: chip select (port 1 pin 7) low, a command byte, the first
// register's address, the data bytes, chip select high.

#include <cstdint>

extern "C" {

uint8_t AccelRegisterRead(uint8_t Address);
void AccelRegisterWrite(uint8_t Address, uint8_t SendValue);
// NumberofRegisters consecutive registers from Address, one byte per exchange.
void AccelBurstRead(uint8_t Address, uint8_t NumberofRegisters, uint8_t* RegisterData);
void AccelBurstWrite(uint8_t Address, uint8_t NumberofRegisters, const uint8_t* RegisterData);

}
