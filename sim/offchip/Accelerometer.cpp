/*
 * Plays the sensor's side of an SPI transfer. Selecting the chip restarts the byte count; for each
 * byte shift_out goes first, then shift_in takes the command, the address or data and moves on.
 * Registers keep their values between frames, and while recording, a frame's bytes gather in
 * frames_.back().
 */
#include "offchip/Accelerometer.h"

namespace vboard {

void Accelerometer::set_sample(uint16_t x, uint16_t y, uint16_t z)
{
    const uint16_t axes[] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        regs_[kSampleX + 2 * i] = static_cast<uint8_t>(axes[i]);
        regs_[kSampleX + 2 * i + 1] = static_cast<uint8_t>(axes[i] >> 8);
    }
}

void Accelerometer::chip_select(bool selected, Cycles time)
{
    if (selected == selected_)
        return;
    selected_ = selected;
    if (selected) {
        index_ = 0;
        // Settled once per frame, so that a listener or history setting changed midway cannot make
        // later calls touch a frame that was never opened.
        recording_ = keep_history_ || on_frame_;
        if (!recording_)
            return;
        if (keep_history_ || frames_.empty()) {
            frames_.push_back(Frame{time, time, {}, {}});
            return;
        }
        // The latest frame only, its buffers used again.
        frames_.erase(frames_.begin(), frames_.end() - 1);
        Frame& frame = frames_.back();
        frame.start = frame.end = time;
        frame.mosi.clear();
        frame.miso.clear();
    } else if (recording_) {
        recording_ = false;
        frames_.back().end = time;
        if (on_frame_)
            on_frame_(frames_.back());
    }
}

std::optional<uint8_t> Accelerometer::shift_out()
{
    if (!selected_)
        return std::nullopt;
    // In a read from 0x0E the third byte returns that register, and the shift_in after it steps to
    // 0x0F.
    const uint8_t out = (index_ >= 2 && command_ == kRead) ? regs_[address_] : 0x00;
    if (recording_)
        frames_.back().miso.push_back(out);
    return out;
}

void Accelerometer::shift_in(uint8_t mosi)
{
    if (!selected_) {
        ++ignored_;
        return;
    }
    if (recording_)
        frames_.back().mosi.push_back(mosi);
    switch (index_) {
    case 0: command_ = mosi; break;
    case 1: address_ = mosi; break;
    default:
        if (command_ == kWrite)
            regs_[address_] = mosi;
        if (command_ == kWrite || command_ == kRead)
            address_ = static_cast<uint8_t>(address_ + 1);
        break;
    }
    ++index_;
}

}  // namespace vboard
