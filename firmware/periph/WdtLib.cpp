#include "WdtLib.h"

namespace {

inline volatile uint32_t& AliasWord(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t*>(address);
}

}  // namespace

extern "C" {

int WdtCfg(int iPre, int iInt, int iPd)
{
    const uint16_t enable = static_cast<uint16_t>(pWDT->T3CON & T3CON_ENABLE_EN);
    pWDT->T3CON = static_cast<uint16_t>(enable | T3CON_MOD_PERIODIC | iPre | iInt | iPd);
    return 1;
}

// Through the alias the enable bit changes in one bus access, so no other
// T3CON bit is read and written back behind the caller's back.
int WdtGo(int iEnable)
{
    AliasWord(T3CON_ENABLE_BBA) = iEnable == 0 ? 0u : 1u;
    return 1;
}

int WdtLd(int iTld)
{
    pWDT->T3LD = static_cast<uint16_t>(iTld);
    return 1;
}

int WdtVal()
{
    return pWDT->T3VAL;
}

int WdtSta()
{
    return pWDT->T3STA;
}

// The watchdog runs from a slow clock, and a clear written while the last one
// is still crossing over to it would be lost.
int WdtClrInt()
{
    if (AliasWord(T3STA_CLRI_BBA) != 0)
        return 0;
    pWDT->T3CLRI = T3CLRI_VALUE_CLR;
    return 1;
}

}
