#include "trace/Vcd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vboard {

namespace {

// Identifier codes are strings of the printable characters '!' to '~'.
std::string identifier(size_t index)
{
    constexpr size_t kBase = '~' - '!' + 1;
    std::string id;
    do {
        id += static_cast<char>('!' + index % kBase);
        index /= kBase;
    } while (index > 0);
    return id;
}

// Consecutive equal levels are all listed; the line is back high where the
// frame ends.
void add_frame(Vcd& vcd, size_t wire, const Uart::SentFrame& frame)
{
    // bit_time is in 2048ths of a cycle, so a bit is twice as many 4096ths.
    const auto at = [&](unsigned bits) {
        return frame.origin + SubCycles{bits} * 2 * frame.bit_time;
    };
    const unsigned stop_at = 1 + frame.data_bits + (frame.parity ? 1 : 0);
    const SubCycles end = at(stop_at) + SubCycles{frame.stop_halves} * frame.bit_time;

    vcd.set(wire, at(0), false);
    if (!frame.broken) {
        for (unsigned i = 0; i < frame.data_bits; ++i)
            vcd.set(wire, at(1 + i), ((frame.byte >> i) & 1u) != 0);
        if (frame.parity)
            vcd.set(wire, at(1 + frame.data_bits), *frame.parity);
        vcd.set(wire, at(stop_at), !frame.stop_low);
    }
    vcd.set(wire, end, true);
}

// SCLK's idle level at the start, then its 16 edges, and the 8 bits each
// way, in order of time.
void add_byte(Vcd& vcd, size_t sclk, size_t mosi, size_t miso, const Spi::Transfer& byte)
{
    const SubCycles start = byte.start * kSubCycles;
    const SubCycles period = (byte.end - byte.start) * kSubCycles / 8;
    const SubCycles half = period / 2;
    const SubCycles data_at = byte.cpha ? half : 0;

    vcd.set(sclk, start, byte.cpol);
    for (unsigned i = 0; i < 8; ++i) {
        const SubCycles bit = start + i * period;
        vcd.set(mosi, bit + data_at, ((byte.mosi >> (7 - i)) & 1u) != 0);
        vcd.set(miso, bit + data_at, ((byte.miso >> (7 - i)) & 1u) != 0);
        vcd.set(sclk, bit + half, !byte.cpol);
        vcd.set(sclk, bit + period, byte.cpol);
    }
}

// A new idle level set while a byte is on the wire shows once it ends; one
// set as it ends wins over its last trailing edge. `byte` is the first to
// end after the change.
void add_clock_idle(Vcd& vcd, size_t sclk, const Spi::ClockIdle& idle, const Spi::Transfer* byte)
{
    const bool inside = byte && byte->start <= idle.time;
    vcd.set(sclk, (inside ? byte->end : idle.time) * kSubCycles, idle.high);
}

}  // namespace

bool level_at_start(const GpioPort& port, unsigned pin)
{
    for (const PinEvent& e : port.events())
        if (e.pin == pin)
            return !e.level;
    return port.level(pin);
}

uint64_t to_ns(SubCycles t)
{
    // One cycle is 62.5 ns: t x 62.5 / 4096 = t x 125 / 8192. The product
    // would overflow 64 bits after some four months of virtual time.
    constexpr uint64_t kDenominator = 2 * kSubCycles;
    if (t <= (~uint64_t{0} - kDenominator / 2) / 125)
        return (t * 125 + kDenominator / 2) / kDenominator;
    const unsigned __int128 scaled = static_cast<unsigned __int128>(t) * 125;
    return static_cast<uint64_t>((scaled + kDenominator / 2) / kDenominator);
}

Vcd::Vcd(std::string scope, std::unique_ptr<std::iostream> body)
    : scope_(std::move(scope)), body_(std::move(body))
{
}

size_t Vcd::wire(std::string name, bool initial)
{
    wires_.push_back(Wire{std::move(name), initial});
    dumpvars_.push_back(initial);
    level_.push_back(initial);
    settled_.push_back(-1);
    return wires_.size() - 1;
}

void Vcd::set(size_t wire, SubCycles at, bool level)
{
    const Change c{at, to_ns(at), order_++, wire, level};
    if (pending_.empty() || !(c < pending_.back()))
        pending_.push_back(c);
    else
        pending_.insert(std::upper_bound(pending_.begin(), pending_.end(), c), c);
}

void Vcd::settle(SubCycles from)
{
    final_before_ = std::max(final_before_, to_ns(from));
    flush(to_ns(from), ~SubCycles{0});
}

namespace {

void append_number(std::string& text, uint64_t n)
{
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
}

// Text is handed to a stream in pieces of about this size.
constexpr size_t kTextPiece = 1 << 16;

}  // namespace

void Vcd::flush(uint64_t before_ns, SubCycles until)
{
    const auto due = [&](const Change& c) { return c.time <= until && c.ns < before_ns; };
    while (!pending_.empty() && due(pending_.front())) {
        // Of what is set within one nanosecond, the latest is what it ends at.
        const uint64_t ns = pending_.front().ns;
        for (; !pending_.empty() && due(pending_.front()) && pending_.front().ns == ns;
             pending_.pop_front()) {
            const Change& c = pending_.front();
            if (settled_[c.wire] < 0)
                touched_.push_back(c.wire);
            settled_[c.wire] = c.level ? 1 : 0;
        }
        if (touched_.size() > 1)
            std::sort(touched_.begin(), touched_.end());
        bool stamped = false;
        for (const size_t w : touched_) {
            const bool to = settled_[w] == 1;
            settled_[w] = -1;
            // Whatever is set within the first nanosecond gives the levels
            // that $dumpvars starts from.
            if (ns == 0) {
                dumpvars_[w] = level_[w] = to;
                if (changed_)
                    changed_(0, w, to);
                continue;
            }
            if (to == level_[w])
                continue;
            level_[w] = to;
            if (changed_)
                changed_(ns, w, to);
            if (!body_)
                continue;
            if (!stamped) {
                text_ += '#';
                append_number(text_, ns);
                text_ += '\n';
            }
            stamped = true;
            text_ += to ? '1' : '0';
            append_number(text_, w);
            text_ += '\n';
        }
        touched_.clear();
    }
    if (text_.size() >= kTextPiece)
        spill_text();
}

void Vcd::spill_text()
{
    if (body_ && !body_failed_) {
        errno = 0;
        body_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
        if (!*body_) {
            body_failed_ = true;
            if (body_lost_)
                body_lost_(errno != 0 ? errno : EIO);
        }
    }
    text_.clear();
}

bool Vcd::write(std::ostream& out, SubCycles end, const std::vector<bool>& shown)
{
    flush(~uint64_t{0}, end);
    pending_ = {};
    spill_text();
    if (!body_ || body_failed_)
        return false;
    const auto is_shown = [&](size_t w) { return shown.empty() || shown[w]; };
    std::vector<std::string> id(wires_.size());
    for (size_t w = 0, n = 0; w < wires_.size(); ++w)
        if (is_shown(w))
            id[w] = identifier(n++);

    out << "$version vboard $end\n"
           "$timescale 1 ns $end\n"
           "$scope module "
        << scope_ << " $end\n";
    for (size_t w = 0; w < wires_.size(); ++w)
        if (is_shown(w))
            out << "$var wire 1 " << id[w] << ' ' << wires_[w].name << " $end\n";
    out << "$upscope $end\n"
           "$enddefinitions $end\n"
           "#0\n$dumpvars\n";
    for (size_t w = 0; w < wires_.size(); ++w)
        if (is_shown(w))
            out << (dumpvars_[w] ? '1' : '0') << id[w] << '\n';
    out << "$end\n";

    // The body names wires by index: each line goes out under its wire's
    // identifier, and a time stamp only if a wire shown changes then.
    body_->flush();
    if (!*body_)
        return false;
    body_->seekg(0);
    uint64_t last = 0;
    std::string stamp;  // of the nanosecond read, until a wire shown changes in it
    std::string line;
    std::string text;
    const auto take = [&] {
        if (line[0] == '#') {
            stamp = line;
            return;
        }
        size_t w = 0;
        std::from_chars(line.data() + 1, line.data() + line.size(), w);
        if (!is_shown(w))
            return;
        if (!stamp.empty()) {
            text += stamp;
            text += '\n';
            std::from_chars(stamp.data() + 1, stamp.data() + stamp.size(), last);
            stamp.clear();
        }
        text += line[0];
        text += id[w];
        text += '\n';
    };
    std::vector<char> piece(kTextPiece);
    while (body_->read(piece.data(), static_cast<std::streamsize>(piece.size())) || body_->gcount() > 0) {
        const char* at = piece.data();
        const char* const end_of_piece = at + body_->gcount();
        while (at < end_of_piece) {
            const char* eol = static_cast<const char*>(std::memchr(at, '\n', end_of_piece - at));
            if (!eol) {
                line.append(at, end_of_piece);  // the rest is in the next piece
                break;
            }
            line.append(at, eol);
            take();
            line.clear();
            at = eol + 1;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
    }
    if (to_ns(end) > last)
        out << '#' << to_ns(end) << '\n';
    return !body_->bad();
}

void add_uart_lines(Vcd& vcd, size_t tx, size_t rx, const Uart& uart)
{
    for (const Uart::SentFrame& f : uart.sent())
        add_frame(vcd, tx, f);
    if (const auto f = uart.sending())
        add_frame(vcd, tx, *f);
    for (const Uart::SentFrame& f : uart.line_in())
        add_frame(vcd, rx, f);
}

void add_spi_lines(Vcd& vcd, size_t sclk, size_t mosi, size_t miso, const Spi& spi)
{
    std::vector<Spi::Transfer> bytes = spi.transfers();
    if (const auto t = spi.shifting())
        bytes.push_back(*t);
    for (const Spi::Transfer& t : bytes)
        add_byte(vcd, sclk, mosi, miso, t);
    size_t b = 0;
    for (const Spi::ClockIdle& idle : spi.clock_idle()) {
        while (b < bytes.size() && bytes[b].end <= idle.time)
            ++b;
        add_clock_idle(vcd, sclk, idle, b < bytes.size() ? &bytes[b] : nullptr);
    }
}

void add_pin(Vcd& vcd, size_t wire, const GpioPort& port, unsigned pin)
{
    for (const PinEvent& e : port.events())
        if (e.pin == pin)
            vcd.set(wire, e.time * kSubCycles, e.level);
}

namespace {

// The board's wires, before the pins: the index of each.
struct BoardWires {
    size_t tx, rx, sclk, mosi, miso, cs;
};

BoardWires board_wires(Vcd& vcd, bool cs_initial)
{
    BoardWires w{};
    w.tx = vcd.wire("uart_tx", true);
    w.rx = vcd.wire("uart_rx", true);
    w.sclk = vcd.wire("spi0_sclk", false);
    w.mosi = vcd.wire("spi0_mosi", false);
    w.miso = vcd.wire("spi0_miso", true);
    w.cs = vcd.wire("accel_cs_n", cs_initial);
    return w;
}

std::string pin_name(unsigned port, unsigned pin)
{
    return "p" + std::to_string(port) + "_" + std::to_string(pin);
}

}  // namespace

void write_board_vcd(std::ostream& out, const TracedWires& wires)
{
    Vcd vcd("board");
    const GpioPort& cs_port = *wires.ports[wires.chip_select_port];
    const BoardWires w = board_wires(vcd, level_at_start(cs_port, wires.chip_select_pin));

    add_uart_lines(vcd, w.tx, w.rx, wires.uart);
    add_spi_lines(vcd, w.sclk, w.mosi, w.miso, wires.spi);
    add_pin(vcd, w.cs, cs_port, wires.chip_select_pin);
    for (unsigned p = 0; p < 3; ++p) {
        const GpioPort& port = *wires.ports[p];
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
            if ((port.outputs_ever() >> pin) & 1u)
                add_pin(vcd, vcd.wire(pin_name(p, pin), level_at_start(port, pin)), port, pin);
    }

    vcd.write(out, wires.clock.now() * kSubCycles);
}

VcdRecorder::VcdRecorder(const TracedWires& wires, std::unique_ptr<std::iostream> spill,
                         std::function<void(int error)> lost)
    : wires_(wires), vcd_("board", std::move(spill))
{
    vcd_.on_body_lost(std::move(lost));
    const BoardWires w =
        board_wires(vcd_, wires_.ports[wires_.chip_select_port]->level(wires_.chip_select_pin));
    tx_ = w.tx;
    rx_ = w.rx;
    sclk_ = w.sclk;
    mosi_ = w.mosi;
    miso_ = w.miso;
    cs_ = w.cs;
    // Which pins will have been outputs is known only at the end, and a pin
    // that becomes one shows its changes from the start.
    first_pin_ = w.cs + 1;
    for (unsigned p = 0; p < 3; ++p)
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
            vcd_.wire(pin_name(p, pin), wires_.ports[p]->level(pin));

    wires_.uart.watch(
        [this](const Uart::SentFrame& f) {
            add_frame(vcd_, tx_, f);
            settle();
        },
        [this](const Uart::SentFrame& f) {
            add_frame(vcd_, rx_, f);
            settle();
        });
    wires_.spi.watch(
        [this](const Spi::Transfer& t) {
            add_byte(vcd_, sclk_, mosi_, miso_, t);
            place_clock_idle(t);
            settle();
        },
        [this](const Spi::ClockIdle& idle) { idle_.push_back(idle); });
    for (unsigned p = 0; p < 3; ++p) {
        wires_.ports[p]->watch([this, p](const PinEvent& e) {
            const SubCycles at = e.time * kSubCycles;
            vcd_.set(first_pin_ + p * GpioPort::kPins + e.pin, at, e.level);
            if (p == wires_.chip_select_port && e.pin == wires_.chip_select_pin)
                vcd_.set(cs_, at, e.level);
            settle();
        });
    }
}

VcdRecorder::~VcdRecorder()
{
    wires_.uart.watch({}, {});
    wires_.spi.watch({}, {});
    for (unsigned p = 0; p < 3; ++p)
        wires_.ports[p]->watch({});
}

void VcdRecorder::place_clock_idle(const Spi::Transfer& byte)
{
    // Bytes end in order, and each change waits for the first to end after it.
    while (!idle_.empty() && byte.end > idle_.front().time) {
        add_clock_idle(vcd_, sclk_, idle_.front(), &byte);
        idle_.pop_front();
    }
}

void VcdRecorder::settle()
{
    const Cycles now = wires_.clock.now();
    const std::optional<Spi::Transfer> byte = wires_.spi.shifting();
    // A change no byte on the wire began by, and no byte can begin by any
    // more, shows at its own time.
    while (!idle_.empty() && idle_.front().time < now && !(byte && byte->start <= idle_.front().time)) {
        add_clock_idle(vcd_, sclk_, idle_.front(), nullptr);
        idle_.pop_front();
    }
    SubCycles from = now * kSubCycles;
    if (const auto frame = wires_.uart.sending())
        from = std::min(from, frame->origin);
    if (byte)
        from = std::min(from, byte->start * kSubCycles);
    if (!idle_.empty())
        from = std::min(from, idle_.front().time * kSubCycles);
    vcd_.settle(from);
}

bool VcdRecorder::write(std::ostream& out)
{
    // What is still on its wire, drawn up to now.
    if (const auto frame = wires_.uart.sending())
        add_frame(vcd_, tx_, *frame);
    if (const auto byte = wires_.spi.shifting()) {
        add_byte(vcd_, sclk_, mosi_, miso_, *byte);
        place_clock_idle(*byte);
    }
    for (const Spi::ClockIdle& idle : idle_)
        add_clock_idle(vcd_, sclk_, idle, nullptr);
    idle_.clear();

    std::vector<bool> shown(first_pin_, true);
    for (unsigned p = 0; p < 3; ++p)
        for (unsigned pin = 0; pin < GpioPort::kPins; ++pin)
            shown.push_back(((wires_.ports[p]->outputs_ever() >> pin) & 1u) != 0);
    return vcd_.write(out, wires_.clock.now() * kSubCycles, shown);
}

}  // namespace vboard
