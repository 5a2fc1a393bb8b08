#pragma once
// The serial terminal at the far end of the UART: it sends at its own
// 115200 baud, 8N1, whatever the UART is set to, and hears what the UART
// sends. Whether its frames reach the chip is the board's wiring: the
// terminal only puts them on its line.
//
// A frame starts at the time it was given or as soon as the line is free,
// whichever is later: frames given the same time follow each other back to
// back. A frame is 10 bits of 1250/9 oscillator cycles; the line is kept in
// ninths of a cycle, so back-to-back frames never drift, and each frame goes
// out at the first cycle at or after its exact start.
//
// Frames wait in order, two bytes each, and only the next one has an event
// on the clock. A stream (a file, a pipe, /dev/zero) is read a chunk at a
// time as the line consumes it, so its length costs no memory; its end is
// the end of what the terminal sends from it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "bus/Clock.h"
#include "bus/Peripheral.h"
#include "devices/Uart.h"

namespace vboard {

class Terminal : public WakeSource {
public:
    static constexpr uint64_t kFrameNinths = 10 * 1250;  // 8N1 at 115200 baud

    // A frame leaving the terminal, at the clock's present time: the byte,
    // and the fault the line gives it, if any.
    using Line = std::function<void(uint8_t byte, std::optional<Uart::LineError> error)>;
    // Fills the buffer with the stream's next bytes, blocking until there is
    // at least one; returns how many, 0 at the end of the stream.
    using Source = std::function<size_t(std::span<uint8_t> buffer)>;
    // Bytes a stream is read by at a time.
    static constexpr size_t kChunk = 4096;

    Terminal(VirtualClock& clock, Line line);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Sends a byte from `at`, after everything given before.
    void send(Cycles at, uint8_t byte);
    void send_error(Cycles at, Uart::LineError error, uint8_t byte = 0);
    // Sends every byte of the stream from `at`, after everything given
    // before, and what is given after it once the stream has ended. Reads
    // its first chunk now.
    void send_stream(Cycles at, Source source);
    // Frames still to go out, read or not yet read.
    bool sending() const { return !batches_.empty(); }
    bool could_wake(const IrqEnables&) const override { return sending(); }

    // What the terminal hears: each frame the board lets reach it.
    void on_receive(std::function<void(const Uart::SentFrame&)> listener)
    {
        listener_ = std::move(listener);
    }
    void receive(const Uart::SentFrame& frame)
    {
        if (listener_)
            listener_(frame);
    }

private:
    // Frames given the same time, the next `count` of frames_, and maybe a
    // stream that more come from once those have gone.
    struct Batch {
        Cycles at;
        size_t count;
        std::unique_ptr<Source> source;
    };

    void queue(Cycles at, uint16_t frame);
    // Takes up to a chunk of the batch's stream into frames_ at `at`;
    // false at the stream's end.
    bool read(Batch& batch, std::deque<uint16_t>::iterator at);
    // Reads the front batch's stream until it has a frame or has ended, and
    // drops the batches that have nothing left.
    void refill();
    void schedule_next();
    void send_next();

    VirtualClock& clock_;
    Line line_;
    std::function<void(const Uart::SentFrame&)> listener_;
    std::deque<uint16_t> frames_;  // the byte, and its LineError + 1 above it
    std::deque<Batch> batches_;
    uint64_t line_free_ = 0;  // ninths of a cycle
    std::optional<VirtualClock::EventId> event_;
};

}  // namespace vboard
