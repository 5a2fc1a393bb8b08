// The page's waveform (web/Wave.h) against the dump of the same run drawn
// from the models' records (write_board_vcd): the same edges over its
// window, and a signal busier than the window's limit cut to its newest.

#include <gtest/gtest.h>

#include <sstream>

#include "Board.h"
#include "support/Firmware.h"
#include "trace/Vcd.h"
#include "web/VcdWire.h"
#include "web/Wave.h"

namespace vboard::test {
namespace {

using Edges = std::vector<std::pair<uint64_t, int>>;

Edges edges_of(const web::Wave::Signal& s)
{
    Edges e;
    for (const web::Wave::Edge& edge : s.edges)
        e.emplace_back(edge.ns, edge.level ? 1 : 0);
    return e;
}

// The dump's edges of a wire inside (from, to], after its level at `from`;
// the newest `most` of them if there are more, after the one before those.
Edges window_of(const Edges& dump, uint64_t from, uint64_t to, size_t most)
{
    Edges inside;
    int level = dump.front().second;
    for (const auto& [t, l] : dump) {
        if (t <= from)
            level = l;
        else if (t <= to)
            inside.emplace_back(t, l);
    }
    inside.insert(inside.begin(), {from, level});
    if (inside.size() > most)
        inside.erase(inside.begin(), inside.end() - static_cast<std::ptrdiff_t>(most));
    return inside;
}

TEST(Wave, TheWindowHasTheDumpsEdgesTheBusiestCutToTheNewest)
{
    // SPI0 at its fastest, frame after frame, the chip select between them.
    Board board(test_image("spi-poll"));
    VcdRecorder recorder(board.traced_wires(), nullptr);
    web::Wave wave(recorder);
    board.run(25 * kCyclesPerMs, false);
    const web::Wave::Window w = wave.window();
    EXPECT_EQ(w.to_ns - w.from_ns, web::Wave::kWindowNs);
    EXPECT_GT(w.to_ns, 24'990'000u);

    std::stringstream dump;
    write_board_vcd(dump, board.traced_wires());
    const std::string text = dump.str();
    struct Line {
        const char* signal;
        const char* wire;
    };
    for (const Line line : {Line{"SPI0 SCLK", "spi0_sclk"}, Line{"SPI0 MOSI", "spi0_mosi"},
                            Line{"accelerometer CS", "accel_cs_n"}, Line{"UART TX", "uart_tx"}}) {
        SCOPED_TRACE(line.signal);
        const auto s = std::find_if(w.signals.begin(), w.signals.end(),
                                    [&](const web::Wave::Signal& x) { return x.name == line.signal; });
        ASSERT_NE(s, w.signals.end());
        EXPECT_EQ(edges_of(*s), window_of(vcd_wire(std::istringstream(text), line.wire), w.from_ns, w.to_ns,
                                          web::Wave::kMostEdges));
    }
    // The clock toggles far more often than the limit; the chip select far less.
    const auto count = [&](const char* name) {
        for (const web::Wave::Signal& s : w.signals)
            if (s.name == name)
                return s.edges.size();
        return size_t{0};
    };
    EXPECT_EQ(count("SPI0 SCLK"), web::Wave::kMostEdges);
    EXPECT_GT(count("accelerometer CS"), 2u);
    EXPECT_LT(count("accelerometer CS"), web::Wave::kMostEdges);
    EXPECT_EQ(count("UART TX"), 1u);  // at rest, high
}

}  // namespace
}  // namespace vboard::test
