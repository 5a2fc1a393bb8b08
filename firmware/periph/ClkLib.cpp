#include "ClkLib.h"

namespace {

inline constexpr unsigned CLKCON0_CLKMUX_SHIFT = 3;
inline constexpr unsigned CLKCON0_CLKOUT_SHIFT = 5;
inline constexpr unsigned CLKCON1_SPI1CD_SHIFT = 3;
inline constexpr unsigned CLKCON1_I2CCD_SHIFT = 6;
inline constexpr unsigned CLKCON1_UARTCD_SHIFT = 9;
inline constexpr unsigned CLKCON1_PWMCD_SHIFT = 12;

// A field code moved into place and cut to its field, so a code out of range
// loses its high bits instead of spilling into the next field.
constexpr uint16_t Field(int code, unsigned shift, uint16_t mask)
{
    return static_cast<uint16_t>((static_cast<unsigned>(code) << shift) & mask);
}

}  // namespace

extern "C" {

int ClkCfg(int iCd, int iClkSrc, int iSysClockDiv, int iClkOut)
{
    pCLKCTL->CLKCON0 = static_cast<uint16_t>(
        Field(iCd, 0, CLKCON0_CD_MSK) | Field(iClkSrc, CLKCON0_CLKMUX_SHIFT, CLKCON0_CLKMUX_MSK) |
        Field(iClkOut, CLKCON0_CLKOUT_SHIFT, CLKCON0_CLKOUT_MSK));
    pCLKCTL->CLKSYSDIV = static_cast<uint16_t>(iSysClockDiv);
    return 1;
}

int ClkSel(int iSpiCd, int iI2cCd, int iUrtCd, int iPwmCd)
{
    pCLKCTL->CLKCON1 = static_cast<uint16_t>(
        Field(iSpiCd, 0, CLKCON1_SPI0CD_MSK) |
        Field(iSpiCd, CLKCON1_SPI1CD_SHIFT, CLKCON1_SPI1CD_MSK) |
        Field(iI2cCd, CLKCON1_I2CCD_SHIFT, CLKCON1_I2CCD_MSK) |
        Field(iUrtCd, CLKCON1_UARTCD_SHIFT, CLKCON1_UARTCD_MSK) |
        Field(iPwmCd, CLKCON1_PWMCD_SHIFT, CLKCON1_PWMCD_MSK));
    return 1;
}

int ClkDis(int iClkDis)
{
    pCLKCTL->CLKDIS = static_cast<uint16_t>(iClkDis);
    return 1;
}

// The crystal can only be switched on and halved; the read-back is what the
// block then holds, not the value asked for.
int XOSCCfg(int iXosc)
{
    pCLKCTL->XOSCCON = static_cast<uint8_t>(iXosc & (XOSCCON_ENABLE | XOSCCON_DIV2));
    return pCLKCTL->XOSCCON;
}

}
