// Exits as soon as it starts: the emulator's own start-up and exit, timed
// alone.

#include "Mps2.h"

extern "C" int port_main(void)
{
    return 0;
}
