#pragma once
// Board support: ties the on-chip peripherals to this board's wiring.

#include <cstdint>

extern "C" {

// Exchanges NoOfBytes bytes (at most four, the depth of the FIFOs) over SPI0:
// InputBuff[k] receives the byte clocked in while OutputBuff[k] went out.
// The caller frames the transfer with the device's chip select. InputBuff may
// be OutputBuff: every byte is queued before the first answer is stored.
void SpiFunction(const uint8_t* OutputBuff, uint8_t* InputBuff, uint32_t NoOfBytes);

}
