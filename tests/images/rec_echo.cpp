// The firmware's own console input, echoed: main replaced (--wrap=main) by a
// loop that sends back each byte RecString returns.
#include "BoardDriver.h"

extern "C" int __wrap_main(void)
{
    BoardInitialise();
    for (;;)
        PutChar(static_cast<uint8_t>(RecString()));
}
