// A test image whose lines, calls and branches run a known number of times:
// a loop of ten calls, one more through a pointer, a function no one calls,
// a test that always goes the same way, and two supervisor calls.

extern "C" [[noreturn]] void reset();
void never_called();
void supervisor_call();

// The stack's top, reset, an NMI that never comes (its handler kept in the
// image with no caller), and SVCall.
[[gnu::section(".vectors"), gnu::used]] void (*const vectors[])() = {
    reinterpret_cast<void (*)()>(0x20002000), reset, never_called, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, supervisor_call};

volatile unsigned sink;

[[gnu::noinline]] void add(unsigned x)
{
    sink = sink + x;
}

// In flash: read at the call, so that the call is BLX through a register.
[[gnu::section(".rodata.add_by_pointer")]] void (*const volatile add_by_pointer)(unsigned) = add;

[[gnu::noinline]] void never_called()
{
    sink = 0;
}

void supervisor_call()
{
    sink = sink + 1;
}

[[gnu::noinline]] unsigned one_way(unsigned x)
{
    if (x > 100)
        sink = x;
    return x + 1;
}

extern "C" void reset()
{
    *reinterpret_cast<volatile unsigned short*>(0x40002588) = 0;  // the watchdog stopped
    for (unsigned i = 0; i < 10; ++i)
        add(i);
    add_by_pointer(10);
    one_way(3);
    one_way(4);
    __asm volatile("svc 0\n\tsvc 1");
    for (;;)
        __asm volatile("wfi");
}
