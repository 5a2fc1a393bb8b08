#pragma once
// The waveform the page draws: the edges of the UART's two lines, SPI0's
// three and the accelerometer's chip select over the last moments of
// virtual time, taken from the same recorder as a --vcd dump
// (trace/Vcd.h), so that each edge is where the dump has it, to the
// nanosecond.
//
// The recorder makes an edge final once nothing can change it any more:
// a UART frame once it has ended, an SPI byte once it has. The window ends
// there (Window::to_ns), a frame's time at most behind the present.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "trace/Vcd.h"

namespace vboard::web {

class Wave {
public:
    // How much virtual time a window spans, and the most edges a signal
    // gives in one (the newest kept).
    static constexpr uint64_t kWindowNs = 10'000'000;  // 10 ms
    static constexpr size_t kMostEdges = 2000;

    struct Edge {
        uint64_t ns;
        bool level;
    };
    struct Signal {
        std::string name;
        // The level at the window's start, then each change in it; a
        // signal with more changes than kMostEdges starts at its oldest
        // one kept.
        std::vector<Edge> edges;
    };
    struct Window {
        uint64_t from_ns, to_ns;
        std::vector<Signal> signals;
    };

    // Listens to the recorder's changes from now on; the recorder keeps
    // its own, for a dump, if it was given one.
    explicit Wave(VcdRecorder& recorder);
    Wave(const Wave&) = delete;
    Wave& operator=(const Wave&) = delete;

    // The last kWindowNs up to what the recorder has made final by now.
    Window window();

private:
    struct Line {
        std::string name;
        size_t wire;
        std::deque<Edge> edges;  // the last one before the window, then those in it
    };
    void changed(uint64_t ns, size_t wire, bool level);

    VcdRecorder& recorder_;
    std::vector<Line> lines_;
};

}  // namespace vboard::web
