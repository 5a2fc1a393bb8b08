/*
 * Rebuilds the UART lines, SPI lines and pins from what the models recorded and writes them as a
 * value change dump. The add_ functions turn frames, transfers and pin events into changes in
 * 4096ths of a cycle, wire by wire rather than in time order. Vcd::write() sorts these, rounds
 * them to nanoseconds and leaves out what changes nothing. Where two changes of a wire have the
 * same time the one set later wins, so the order of the set() calls matters.
 */
#include "Vcd.h"

#include <algorithm>

#include "Board.h"

namespace vboard {

namespace {

// The accelerometer's chip select, as the board wires it.
constexpr unsigned kChipSelectPort = 1;
constexpr unsigned kChipSelectPin = 7;

// Identifier codes are strings of the printable characters '!' to '~'.
std::string identifier(size_t index)
{
    // The base is 94 and the lowest digit comes first: index 93 is the single character '~', and
    // 94 is the first to need two.
    constexpr size_t kBase = '~' - '!' + 1;
    std::string id;
    do {
        id += static_cast<char>('!' + index % kBase);
        index /= kBase;
    } while (index > 0);
    return id;
}

struct Edge {
    SubCycles time;
    bool level;
};

void set(Vcd& vcd, size_t wire, const std::vector<Edge>& edges)
{
    for (const Edge& e : edges)
        vcd.set(wire, e.time, e.level);
}

// Consecutive equal levels are all listed; the line is back high where the
// frame ends.
std::vector<Edge> uart_frame_edges(const Uart::SentFrame& frame)
{
    // bit_time is in 2048ths of a cycle, so a bit is twice as many 4096ths.
    const auto at = [&](unsigned bits) {
        return frame.origin + SubCycles{bits} * 2 * frame.bit_time;
    };
    // The start bit is bit 0, so 8 data bits put the stop bit at 9, or at 10 with parity.
    const unsigned stop_at = 1 + frame.data_bits + (frame.parity ? 1 : 0);
    // Half a bit is bit_time 4096ths, so stop_halves of 2 makes one whole stop bit and 3 makes one
    // and a half.
    const SubCycles end = at(stop_at) + SubCycles{frame.stop_halves} * frame.bit_time;

    if (frame.broken)
        return {{at(0), false}, {end, true}};
    std::vector<Edge> edges{{at(0), false}};
    for (unsigned i = 0; i < frame.data_bits; ++i)
        edges.push_back({at(1 + i), ((frame.byte >> i) & 1u) != 0});
    if (frame.parity)
        edges.push_back({at(1 + frame.data_bits), *frame.parity});
    edges.push_back({at(stop_at), !frame.stop_low});
    edges.push_back({end, true});
    return edges;
}

struct SpiByteEdges {
    std::vector<Edge> sclk;  // the idle level at the start, then the 16 edges
    std::vector<Edge> mosi;  // the 8 bits
    std::vector<Edge> miso;
};

SpiByteEdges spi_byte_edges(const Spi::Transfer& transfer)
{
    const SubCycles start = transfer.start * kSubCycles;
    // A transfer of 16 cycles is 65536 sub-cycles, so a bit lasts 8192 and each half of the clock
    // 4096.
    const SubCycles period = (transfer.end - transfer.start) * kSubCycles / 8;
    const SubCycles half = period / 2;
    // With cpha clear a bit is on the line half a period ahead of the leading clock edge; with it
    // set the bit changes on that edge.
    const SubCycles data_at = transfer.cpha ? half : 0;

    SpiByteEdges edges;
    edges.sclk.push_back({start, transfer.cpol});
    for (unsigned i = 0; i < 8; ++i) {
        const SubCycles bit = start + i * period;
        edges.sclk.push_back({bit + half, !transfer.cpol});
        edges.sclk.push_back({bit + period, transfer.cpol});
        edges.mosi.push_back({bit + data_at, ((transfer.mosi >> (7 - i)) & 1u) != 0});
        edges.miso.push_back({bit + data_at, ((transfer.miso >> (7 - i)) & 1u) != 0});
    }
    return edges;
}

}  // namespace

bool level_at_start(const GpioPort& port, unsigned pin)
{
    // Each event is taken as a change, so the pin's first one left the opposite level. A pin
    // without events still has the level it started at.
    for (const PinEvent& e : port.events())
        if (e.pin == pin)
            return !e.level;
    return port.level(pin);
}

uint64_t to_ns(SubCycles t)
{
    // One cycle is 62.5 ns: t x 62.5 / 4096 = t x 125 / 8192. The product
    // would overflow 64 bits after some four months of virtual time.
    constexpr unsigned __int128 kDenominator = 2 * kSubCycles;
    // Adding half the denominator rounds to the nearest: one cycle, 62.5 ns, becomes 63.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(t) * 125;
    return static_cast<uint64_t>((scaled + kDenominator / 2) / kDenominator);
}

size_t Vcd::wire(std::string name, bool initial)
{
    wires_.push_back(Wire{std::move(name), initial});
    return wires_.size() - 1;
}

void Vcd::set(size_t wire, SubCycles at, bool level)
{
    changes_.push_back(Change{at, wire, level});
}

void Vcd::write(std::ostream& out, SubCycles end) const
{
    out << "$version vboard $end\n"
           "$timescale 1 ns $end\n"
           "$scope module "
        << scope_ << " $end\n";
    for (size_t i = 0; i < wires_.size(); ++i)
        out << "$var wire 1 " << identifier(i) << ' ' << wires_[i].name << " $end\n";
    out << "$upscope $end\n"
           "$enddefinitions $end\n";

    // A frame or byte still under way is drawn to its full length, so some of its edges can lie
    // past the end of the trace.
    std::vector<Change> changes;
    std::copy_if(changes_.begin(), changes_.end(), std::back_inserter(changes),
                 [end](const Change& c) { return c.time <= end; });
    // The sort has to be stable: where one UART frame ends high at the moment the next starts low,
    // the start bit was set later and must come out last.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.time < b.time; });

    std::vector<bool> level(wires_.size());
    for (size_t i = 0; i < wires_.size(); ++i)
        level[i] = wires_[i].initial;

    // Whatever is set within the first nanosecond gives the levels that
    // $dumpvars starts from.
    size_t c = 0;
    for (; c < changes.size() && to_ns(changes[c].time) == 0; ++c)
        level[changes[c].wire] = changes[c].level;
    out << "#0\n$dumpvars\n";
    for (size_t i = 0; i < wires_.size(); ++i)
        out << (level[i] ? '1' : '0') << identifier(i) << '\n';
    out << "$end\n";

    // The level each wire ends the current nanosecond at; -1 where nothing
    // was set in it.
    std::vector<int> settled(wires_.size(), -1);
    uint64_t last = 0;
    while (c < changes.size()) {
        const uint64_t ns = to_ns(changes[c].time);
        // Only the last level in a nanosecond counts, so a pulse that falls within one leaves no
        // trace.
        for (; c < changes.size() && to_ns(changes[c].time) == ns; ++c)
            settled[changes[c].wire] = changes[c].level ? 1 : 0;
        for (size_t i = 0; i < wires_.size(); ++i) {
            if (settled[i] < 0)
                continue;
            const bool to = settled[i] == 1;
            settled[i] = -1;
            if (to == level[i])
                continue;
            level[i] = to;
            // Nanosecond 0 went into $dumpvars, so ns is at least 1 here and the first change gets
            // its time mark.
            if (last != ns) {
                out << '#' << ns << '\n';
                last = ns;
            }
            out << (to ? '1' : '0') << identifier(i) << '\n';
        }
    }
    if (to_ns(end) > last)
        out << '#' << to_ns(end) << '\n';
}

void add_uart_lines(Vcd& vcd, size_t tx, size_t rx, const Uart& uart)
{
    for (const Uart::SentFrame& f : uart.sent())
        set(vcd, tx, uart_frame_edges(f));
    if (const auto f = uart.sending())
        set(vcd, tx, uart_frame_edges(*f));
    for (const Uart::SentFrame& f : uart.line_in())
        set(vcd, rx, uart_frame_edges(f));
}

void add_spi_lines(Vcd& vcd, size_t sclk, size_t mosi, size_t miso, const Spi& spi)
{
    std::vector<Spi::Transfer> bytes = spi.transfers();
    // The byte under way goes last, which keeps the list in time order for the walk below.
    if (const auto t = spi.shifting())
        bytes.push_back(*t);
    for (const Spi::Transfer& t : bytes) {
        const SpiByteEdges e = spi_byte_edges(t);
        set(vcd, sclk, e.sclk);
        set(vcd, mosi, e.mosi);
        set(vcd, miso, e.miso);
    }
    // A new idle level set while a byte is on the wire shows once it ends;
    // one set as it ends wins over its last trailing edge.
    size_t b = 0;
    // The index b only moves forward, so both lists must be in time order. With a byte from cycle
    // 100 to 116, a level set at 108 shows at 116; one set at 116, with no byte following at once,
    // keeps its own time.
    for (const Spi::ClockIdle& idle : spi.clock_idle()) {
        while (b < bytes.size() && bytes[b].end <= idle.time)
            ++b;
        const bool inside = b < bytes.size() && bytes[b].start <= idle.time;
        vcd.set(sclk, (inside ? bytes[b].end : idle.time) * kSubCycles, idle.high);
    }
}

void add_pin(Vcd& vcd, size_t wire, const GpioPort& port, unsigned pin)
{
    for (const PinEvent& e : port.events())
        if (e.pin == pin)
            vcd.set(wire, e.time * kSubCycles, e.level);
}

void write_board_vcd(std::ostream& out, Board& board)
{
    Vcd vcd("board");
    const size_t tx = vcd.wire("uart_tx", true);
    const size_t rx = vcd.wire("uart_rx", true);
    const size_t sclk = vcd.wire("spi0_sclk", false);
    const size_t mosi = vcd.wire("spi0_mosi", false);
    const size_t miso = vcd.wire("spi0_miso", true);
    const GpioPort& cs_port = board.gpio(kChipSelectPort);
    const size_t cs = vcd.wire("accel_cs_n", level_at_start(cs_port, kChipSelectPin));

    add_uart_lines(vcd, tx, rx, board.uart());
    add_spi_lines(vcd, sclk, mosi, miso, board.spi0());
    add_pin(vcd, cs, cs_port, kChipSelectPin);
    // The chip select pin gets a second wire here, p1_7, if it was ever an output.
    for (unsigned p = 0; p < 3; ++p) {
        const GpioPort& port = board.gpio(p);
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
            if ((port.outputs_ever() >> pin) & 1u)
                add_pin(vcd,
                        vcd.wire("p" + std::to_string(p) + "_" + std::to_string(pin),
                                 level_at_start(port, pin)),
                        port, pin);
    }

    vcd.write(out, board.clock().now() * kSubCycles);
}

}  // namespace vboard
