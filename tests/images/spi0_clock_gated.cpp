// The shipped sequence with one fault added: SPI0's clock stops right after
// bring-up, so the accelerometer's first frame never completes and the
// firmware waits for its first answer for ever. Linked with
// --wrap=BoardInitialise, so main's call lands here.
#include "ClkCtlRegs.h"

extern "C" {

void __real_BoardInitialise(void);

void __wrap_BoardInitialise(void)
{
    __real_BoardInitialise();
    pCLKCTL->CLKDIS = static_cast<uint16_t>(pCLKCTL->CLKDIS | CLKDIS_DISSPI0CLK);
}

}
