#include "offchip/Terminal.h"

#include <algorithm>
#include <array>

namespace vboard {

namespace {

uint16_t encode(uint8_t byte, std::optional<Uart::LineError> error)
{
    const unsigned fault = error ? static_cast<unsigned>(*error) + 1 : 0;
    return static_cast<uint16_t>(byte | fault << 8);
}

}  // namespace

Terminal::Terminal(VirtualClock& clock, Line line) : clock_(clock), line_(std::move(line)) {}

Terminal::~Terminal()
{
    if (event_)
        clock_.cancel(*event_);
}

void Terminal::send(Cycles at, uint8_t byte)
{
    queue(at, encode(byte, std::nullopt));
}

void Terminal::send_error(Cycles at, Uart::LineError error, uint8_t byte)
{
    queue(at, encode(byte, error));
}

void Terminal::queue(Cycles at, uint16_t frame)
{
    // A batch that ends in a stream takes nothing more: what comes after
    // waits for the stream's end.
    if (batches_.empty() || batches_.back().at != at || batches_.back().source)
        batches_.push_back(Batch{at, 0, nullptr});
    frames_.push_back(frame);
    ++batches_.back().count;
    schedule_next();
}

void Terminal::send_stream(Cycles at, Source source)
{
    batches_.push_back(Batch{at, 0, std::make_unique<Source>(std::move(source))});
    // Read now, so that an empty stream is no frame to wait for, and a
    // stream that cannot be read says so before anything runs.
    if (!read(batches_.back(), frames_.end())) {
        batches_.pop_back();
        return;
    }
    schedule_next();
}

bool Terminal::read(Batch& batch, std::deque<uint16_t>::iterator at)
{
    std::array<uint8_t, kChunk> chunk;
    const size_t n = std::min((*batch.source)(chunk), chunk.size());
    frames_.insert(at, chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    batch.count += n;
    return n > 0;
}

void Terminal::refill()
{
    // Only the front batch runs out of frames; those of the batches after
    // it may already wait behind it.
    while (!batches_.empty() && batches_.front().count == 0) {
        Batch& batch = batches_.front();
        if (batch.source && read(batch, frames_.begin()))
            return;
        batches_.pop_front();
    }
}

void Terminal::schedule_next()
{
    if (event_ || batches_.empty())
        return;
    const uint64_t start = std::max(uint64_t{batches_.front().at} * 9, line_free_);
    line_free_ = start + kFrameNinths;
    event_ = clock_.schedule((start + 8) / 9, [this] { send_next(); });
}

void Terminal::send_next()
{
    event_.reset();
    const uint16_t frame = frames_.front();
    frames_.pop_front();
    --batches_.front().count;
    const unsigned fault = frame >> 8;
    line_(static_cast<uint8_t>(frame),
          fault ? std::optional(static_cast<Uart::LineError>(fault - 1)) : std::nullopt);
    refill();
    schedule_next();
}

}  // namespace vboard
