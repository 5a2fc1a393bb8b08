#pragma once
// An SPI device for tests: answers each byte with the next of its script,
// drives nothing once the script is spent, and keeps what it was sent.

#include <deque>
#include <vector>

#include "devices/Spi.h"

namespace vboard::test {

class ScriptedSpiDevice : public SpiDevice {
public:
    std::deque<uint8_t> answers;
    std::vector<uint8_t> received;

    void chip_select(bool, Cycles) override {}
    std::optional<uint8_t> shift_out() override
    {
        if (answers.empty())
            return std::nullopt;
        const uint8_t b = answers.front();
        answers.pop_front();
        return b;
    }
    void shift_in(uint8_t mosi) override { received.push_back(mosi); }
};

}  // namespace vboard::test
