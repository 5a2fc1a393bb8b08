#include "web/Wave.h"

#include <algorithm>

namespace vboard::web {

namespace {

// Edges kept per line beyond the window's worth: enough to give
// kMostEdges from any window, while a line toggling fast holds no more.
constexpr size_t kKept = 2 * Wave::kMostEdges;

}  // namespace

Wave::Wave(VcdRecorder& recorder) : recorder_(recorder)
{
    const VcdRecorder::Lines w = recorder_.lines();
    const std::pair<const char*, size_t> names[] = {
        {"UART TX", w.tx},     {"UART RX", w.rx},     {"SPI0 SCLK", w.sclk},
        {"SPI0 MOSI", w.mosi}, {"SPI0 MISO", w.miso}, {"accelerometer CS", w.cs},
    };
    for (const auto& [name, wire] : names)
        lines_.push_back(Line{name, wire, {Edge{0, recorder_.level(wire)}}});
    recorder_.on_change([this](uint64_t ns, size_t wire, bool level) { changed(ns, wire, level); });
}

void Wave::changed(uint64_t ns, size_t wire, bool level)
{
    for (Line& line : lines_) {
        if (line.wire != wire)
            continue;
        // A change within the first nanosecond is the level the dump starts from.
        if (line.edges.size() == 1 && line.edges.front().ns == 0 && ns == 0)
            line.edges.front().level = level;
        else
            line.edges.push_back(Edge{ns, level});
        if (line.edges.size() > kKept)
            line.edges.pop_front();
    }
}

Wave::Window Wave::window()
{
    recorder_.settle();
    const uint64_t final_before = recorder_.final_before();
    Window w;
    w.to_ns = final_before > 0 ? final_before - 1 : 0;
    w.from_ns = w.to_ns > kWindowNs ? w.to_ns - kWindowNs : 0;
    for (Line& line : lines_) {
        // The last edge at or before the window's start is its level there.
        while (line.edges.size() > 1 && line.edges[1].ns <= w.from_ns)
            line.edges.pop_front();
        Signal s{line.name, {}};
        auto first = line.edges.begin();
        const auto end = std::upper_bound(line.edges.begin(), line.edges.end(), w.to_ns,
                                          [](uint64_t t, const Edge& e) { return t < e.ns; });
        if (end - first > static_cast<std::ptrdiff_t>(kMostEdges))
            first = end - static_cast<std::ptrdiff_t>(kMostEdges);
        s.edges.assign(first, end);
        if (first == line.edges.begin() && !s.edges.empty() && s.edges.front().ns <= w.from_ns)
            s.edges.front().ns = w.from_ns;
        w.signals.push_back(std::move(s));
    }
    return w;
}

}  // namespace vboard::web
