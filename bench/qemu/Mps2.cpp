// UART0 of mps2-an385, an APB UART at 0x40004000, and semihosting's exit.

#include "Mps2.h"

namespace mps2 {
namespace {

struct Uart {
    volatile uint32_t data;     // +0x00: a write sends the byte
    volatile uint32_t state;    // +0x04: bit 0 set while the transmit buffer is full
    volatile uint32_t control;  // +0x08: bit 0 enables the transmitter
    volatile uint32_t interrupt_status;
    volatile uint32_t baud_divider;  // +0x10: at least 16
};

Uart& uart0()
{
    return *reinterpret_cast<Uart*>(0x40004000);
}

constexpr uint32_t kTxFull = 1u << 0, kTxEnable = 1u << 0;

void enable_transmitter()
{
    Uart& u = uart0();
    if (!(u.control & kTxEnable)) {
        u.baud_divider = 16;
        u.control = kTxEnable;
    }
}

}  // namespace

void put_char(char c)
{
    enable_transmitter();
    Uart& u = uart0();
    while (u.state & kTxFull) {
    }
    u.data = static_cast<uint8_t>(c);
}

void put_string(const char* s)
{
    while (*s)
        put_char(*s++);
}

void report(const char* label, uint32_t value)
{
    put_string(label);
    for (int shift = 28; shift >= 0; shift -= 4)
        put_char("0123456789ABCDEF"[(value >> shift) & 0xF]);
    put_char('\n');
}

void exit(int status)
{
    // SYS_EXIT (0x18) takes the reason in r1: ADP_Stopped_ApplicationExit
    // or ADP_Stopped_RunTimeErrorUnknown.
    register uint32_t r0 asm("r0") = 0x18;
    register uint32_t r1 asm("r1") = status == 0 ? 0x20026 : 0x20023;
    asm volatile("bkpt 0xAB" : : "r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

}  // namespace mps2
