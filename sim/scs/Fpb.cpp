/*
 * Serves the breakpoint unit's register accesses and turns the stored comparators into a set of
 * halfword addresses. Register writes and reset change the stored fields and then call update,
 * which works the whole set out afresh and tells the listener when it differs from the last one.
 * Lookups through breaks_at therefore need no decoding of comparators.
 */
#include "scs/Fpb.h"

#include <utility>

#include "scs/ComponentId.h"

namespace vboard {

namespace {

constexpr const char* kCodeAbout =
    "stored; with ENABLE, REPLACE not 00 and FP_CTRL.ENABLE, a breakpoint on the halfword(s) REPLACE names; "
    "remapping not modelled";
constexpr const char* kLiteralAbout = "stored and read back: literal remapping not modelled";

constexpr std::array<Register, 10> kOwn = {{
    {0x00, 4, "FP_CTRL", false, "ENABLE written only with KEY set; reads NUM_CODE 6, NUM_LIT 2"},
    {0x04, 4, "FP_REMAP", false, "REMAP stored, remapping not modelled; RMPSPT reads 1"},
    {0x08, 4, "FP_COMP0", false, kCodeAbout},
    {0x0C, 4, "FP_COMP1", false, kCodeAbout},
    {0x10, 4, "FP_COMP2", false, kCodeAbout},
    {0x14, 4, "FP_COMP3", false, kCodeAbout},
    {0x18, 4, "FP_COMP4", false, kCodeAbout},
    {0x1C, 4, "FP_COMP5", false, kCodeAbout},
    {0x20, 4, "FP_COMP6", false, kLiteralAbout},
    {0x24, 4, "FP_COMP7", false, kLiteralAbout},
}};

constexpr auto kRegisters = with_component_id(kOwn);

constexpr ComponentId kId{{0x03, 0xB0, 0x2B, 0x00, 0x04, 0x00, 0x00, 0x00}, kDebugComponentCid};

constexpr uint32_t kEnable = 1u << 0, kKey = 1u << 1;
constexpr uint32_t kCtrlIds = Fpb::kCodeComparators << 4 | Fpb::kLiteralComparators << 8;
constexpr uint32_t kRmpSpt = 1u << 29;
constexpr uint32_t kRemapBits = 0x1FFFFFE0u;
constexpr uint32_t kCompBits = 0xDFFFFFFDu;  // REPLACE, COMP, ENABLE

}  // namespace

Fpb::Fpb() : Peripheral("FPB", kBase) {}

std::span<const Register> Fpb::registers() const
{
    return kRegisters;
}

// The listener stays attached and hears of any breakpoints the reset takes away, because update
// runs after the fields are cleared.
void Fpb::reset()
{
    enabled_ = false;
    remap_ = 0;
    for (uint32_t& c : comp_)
        c = 0;
    update();
}

uint32_t Fpb::read(const Register& reg)
{
    switch (reg.offset) {
    case 0x00: return kCtrlIds | (enabled_ ? kEnable : 0);
    case 0x04: return kRmpSpt | remap_;
    }
    if (reg.offset >= 0x08 && reg.offset <= 0x24)
        return comp_[(reg.offset - 0x08) / 4];
    return kId.read(reg.offset).value_or(0);
}

void Fpb::write(const Register& reg, uint32_t value)
{
    switch (reg.offset) {
    case 0x00:
        // Without KEY the write leaves ENABLE as it was; update then finds the same set and
        // reports nothing.
        if (value & kKey)
            enabled_ = value & kEnable;
        break;
    case 0x04: remap_ = value & kRemapBits; break;
    default:
        if (reg.offset >= 0x08 && reg.offset <= 0x24)
            comp_[(reg.offset - 0x08) / 4] = value & kCompBits;
        else
            return;  // the identification registers are read-only
    }
    update();
}

void Fpb::update()
{
    std::set<uint32_t> now;
    if (enabled_) {
        for (unsigned i = 0; i < kCodeComparators; ++i) {
            // REPLACE picks halfwords bit by bit: a comparator of 0xC0000101 has replace 3 and
            // word 0x100, so it puts 0x100 and 0x102 in the set.
            const uint32_t c = comp_[i], replace = c >> 30, word = c & 0x1FFFFFFCu;
            if (!(c & kEnable) || replace == 0)
                continue;
            if (replace & 1)
                now.insert(word);
            if (replace & 2)
                now.insert(word + 2);
        }
    }
    // Two comparators may name the same halfword. The set holds it once, so disabling one of them
    // changes nothing here.
    if (now == breakpoints_)
        return;
    // The new set is in place before the call, so breaks_at already answers from it inside the
    // listener.
    const std::set<uint32_t> before = std::exchange(breakpoints_, std::move(now));
    if (on_change_)
        on_change_(before, breakpoints_);
}

}  // namespace vboard
