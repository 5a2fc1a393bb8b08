// A test image whose lines, calls and branches run a known number of times:
// a loop of ten calls, a function no one calls, and a test that always
// goes the same way.

extern "C" [[noreturn]] void reset();
void never_called();

// The stack's top, reset, and an NMI that never comes: its handler is kept
// in the image with no caller.
[[gnu::section(".vectors"), gnu::used]] void (*const vectors[])() = {
    reinterpret_cast<void (*)()>(0x20002000), reset, never_called};

volatile unsigned sink;

[[gnu::noinline]] void add(unsigned x)
{
    sink = sink + x;
}

[[gnu::noinline]] void never_called()
{
    sink = 0;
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
    one_way(3);
    one_way(4);
    for (;;)
        __asm volatile("wfi");
}
