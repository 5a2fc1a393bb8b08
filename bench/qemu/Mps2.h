#pragma once
// What the ports need of the mps2-an385 machine: its first UART for the
// results, and the semihosting exit that ends the emulator's process.

#include <cstdint>

namespace mps2 {

// Sends the byte on UART0, waiting while its transmit buffer is full.
void put_char(char c);
void put_string(const char* s);
// "label" then the value in eight hex digits and a line feed, as the board's
// images print their results.
void report(const char* label, uint32_t value);

// SYS_EXIT: ADP_Stopped_ApplicationExit for status 0, a run-time error else.
[[noreturn]] void exit(int status);

}  // namespace mps2

// The port's own work, called by the start-up once memory is set up; its
// return value is the exit status.
extern "C" int port_main(void);
