#pragma once
// The measurement sequence: bring the board up, report the accelerometer's
// identification, configure it, report one X/Y/Z sample, idle.

#include <cstdint>

extern "C" {

// The sample buffer: elements 0 to 5 hold X, Y and Z, low byte first.
extern uint8_t DataBuffer[50];

int main(void);
// Prints the three axis lines of a sample in that layout.
void PutAccelerationData(const uint8_t* SendBuffer);

}
