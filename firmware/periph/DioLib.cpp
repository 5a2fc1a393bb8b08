#include "DioLib.h"

namespace {

// x << shift as it lands in a 16-bit working value: bits pushed past bit 15
// are gone, and a shift of 16 or more leaves nothing, also where a shift by
// 32 or more would be undefined in C++.
inline uint16_t ShiftInto16(uint32_t x, uint32_t shift)
{
    return shift < 16 ? static_cast<uint16_t>(x << shift) : 0;
}

// The one per-pin read-modify-write: pin iPin's field, fieldBits wide at bit
// fieldBits * iPin of a register whose bits are registerMask. One load of the
// register, the field cleared, the value added, one store of the register's
// own width. Adding lets a value wider than the field carry into the next
// pin's field; a pin whose field lies past bit 15 clears and adds nothing,
// so the register gets its old value back.
template <typename Reg>
void WritePinField(volatile Reg& reg, uint16_t registerMask, uint16_t fieldMask,
                   uint32_t fieldBits, int iPin, int iValue)
{
    // Any pin from 16 up, and a negative one, is past every field; capping
    // it first keeps pin * fieldBits from wrapping round to a real field.
    const uint32_t pin = static_cast<uint32_t>(iPin);
    const uint32_t shift = pin < 16 ? pin * fieldBits : 16;
    uint16_t value = reg;
    const uint16_t keep = static_cast<uint16_t>(registerMask - ShiftInto16(fieldMask, shift));
    value = static_cast<uint16_t>(value & keep);
    value = static_cast<uint16_t>(value + ShiftInto16(static_cast<uint32_t>(iValue), shift));
    reg = static_cast<Reg>(value);
}

inline void WritePinBit(volatile uint8_t& reg, int iPin, int iValue)
{
    WritePinField(reg, 0xFF, 0x1, 1, iPin, iValue);
}

// Sets the bits of mask with a load and a store, as two separate accesses.
inline void SetBits(volatile uint8_t& reg, uint16_t mask)
{
    reg = static_cast<uint8_t>(reg | mask);
}

// The output functions' store, then one read of the same register, whose
// value is what the port reports rather than what was asked for.
inline int StoreThenRead(volatile uint8_t& reg, int iVal)
{
    reg = static_cast<uint8_t>(iVal);
    return reg;
}

}  // namespace

extern "C" {

int DioCfg(GPIO_TypeDef* pPort, int iMpx)
{
    pPort->GPCON = static_cast<uint16_t>(iMpx);
    return 1;
}

int DioDrv(GPIO_TypeDef* pPort, int iOen, int iPul, int iOce)
{
    pPort->GPOEN = static_cast<uint8_t>(iOen);
    pPort->GPPUL = static_cast<uint8_t>(iPul);
    pPort->GPOCE = static_cast<uint8_t>(iOce);
    return 1;
}

int DioOen(GPIO_TypeDef* pPort, int iOen)
{
    pPort->GPOEN = static_cast<uint8_t>(iOen);
    return 1;
}

int DioPul(GPIO_TypeDef* pPort, int iPul)
{
    pPort->GPPUL = static_cast<uint8_t>(iPul);
    return 1;
}

int DioOce(GPIO_TypeDef* pPort, int iOce)
{
    pPort->GPOCE = static_cast<uint8_t>(iOce);
    return 1;
}

// Open-circuit goes first, so that no pin is ever driven high on the way: an
// output that held 1 lets go at once, and until GPOUT is set a pin can at
// most be pulled low by a latch that still holds 0.
int DioTriState(GPIO_TypeDef* pPort)
{
    pPort->GPOCE = 0xFF;
    pPort->GPOEN = 0xFF;
    pPort->GPOUT = 0xFF;
    return 1;
}

int DioCfgPin(GPIO_TypeDef* pPort, int iPin, int iMode)
{
    WritePinField(pPort->GPCON, 0xFFFF, 0x3, 2, iPin, iMode);
    return 1;
}

int DioOenPin(GPIO_TypeDef* pPort, int iPin, int iOen)
{
    WritePinBit(pPort->GPOEN, iPin, iOen);
    return 1;
}

int DioPulPin(GPIO_TypeDef* pPort, int iPin, int iPul)
{
    WritePinBit(pPort->GPPUL, iPin, iPul);
    return 1;
}

int DioOcePin(GPIO_TypeDef* pPort, int iPin, int iOce)
{
    WritePinBit(pPort->GPOCE, iPin, iOce);
    return 1;
}

// The same order as DioTriState, for one pin.
int DioTriStatePin(GPIO_TypeDef* pPort, int iPin)
{
    const uint32_t pin = static_cast<uint32_t>(iPin);
    const uint16_t mask = ShiftInto16(1, pin < 16 ? pin : 16);
    SetBits(pPort->GPOCE, mask);
    SetBits(pPort->GPOEN, mask);
    SetBits(pPort->GPOUT, mask);
    return 1;
}

int DioRd(GPIO_TypeDef* pPort)
{
    return pPort->GPIN;
}

int DioWr(GPIO_TypeDef* pPort, int iVal)
{
    return StoreThenRead(pPort->GPOUT, iVal);
}

int DioSet(GPIO_TypeDef* pPort, int iVal)
{
    return StoreThenRead(pPort->GPSET, iVal);
}

int DioClr(GPIO_TypeDef* pPort, int iVal)
{
    return StoreThenRead(pPort->GPCLR, iVal);
}

int DioTgl(GPIO_TypeDef* pPort, int iVal)
{
    return StoreThenRead(pPort->GPTGL, iVal);
}

}
