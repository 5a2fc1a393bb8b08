#pragma once
// Model of the three-axis accelerometer on SPI0, as the firmware speaks to it:
// 256 eight-bit registers; a frame is chip select low, a command byte (0x0B
// read, 0x0A write), a register address, then data bytes that read or write
// consecutive registers (the address counts up and wraps at 0xFF).
//
// While chip select is low the device drives MISO: 0x00 during the command
// and address bytes and during writes, the addressed register during reads.
// While it is high the device drives nothing, so MISO reads whatever the line
// idles at (on this board the pull-up of the master's input pin: 0xFF).
// Registers 0x0E to 0x13 hold the X, Y and Z samples, low byte first.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "devices/Spi.h"

namespace vboard {

class Accelerometer : public SpiDevice {
public:
    static constexpr uint8_t kRead = 0x0B;
    static constexpr uint8_t kWrite = 0x0A;
    static constexpr uint8_t kSampleX = 0x0E;

    // One frame: chip select low to high, the bytes both ways.
    struct Frame {
        Cycles start;
        Cycles end;
        std::vector<uint8_t> mosi;
        std::vector<uint8_t> miso;
    };

    uint8_t register_value(uint8_t address) const { return regs_[address]; }
    void set_register(uint8_t address, uint8_t value) { regs_[address] = value; }
    // The raw 16-bit samples, as the device would have measured them.
    void set_sample(uint16_t x, uint16_t y, uint16_t z);

    bool selected() const { return selected_; }
    // Every frame, the last one still open while chip select is low.
    const std::vector<Frame>& frames() const { return frames_; }
    // Whether frames() goes on keeping every frame (it does from the start).
    // Without, it holds the latest frame only, and only while on_frame() has
    // a listener: a frame's bytes are kept for whoever reads them.
    void keep_history(bool on) { keep_history_ = on; }
    // Called with each frame as chip select goes high again.
    void on_frame(std::function<void(const Frame&)> listener) { on_frame_ = std::move(listener); }
    // Bytes clocked while chip select was high: the device ignored them.
    unsigned ignored_bytes() const { return ignored_; }

    void chip_select(bool selected, Cycles time) override;
    std::optional<uint8_t> shift_out() override;
    void shift_in(uint8_t mosi) override;

private:
    std::array<uint8_t, 256> regs_{};
    bool selected_ = false;
    unsigned index_ = 0;  // byte of the current frame
    uint8_t command_ = 0;
    uint8_t address_ = 0;
    std::vector<Frame> frames_;
    bool keep_history_ = true;
    bool recording_ = false;  // the frame in progress is in frames_
    std::function<void(const Frame&)> on_frame_;
    unsigned ignored_ = 0;
};

}  // namespace vboard
