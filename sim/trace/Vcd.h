#pragma once
// The board's wires as a Value Change Dump, bit by bit in virtual time, for a
// waveform viewer or a protocol decoder: the UART's two lines, SPI0's clock
// and data lines, the accelerometer's chip select and every GPIO pin that has
// been an output.
//
// The dump is drawn from what crossed each wire (UART frames with their
// exact start and bit time, SPI bytes with their start, end and clock mode,
// pin events) and ends at the board's present time: either from the models'
// records once the run is over (write_board_vcd), or as the run goes from
// what the models report (VcdRecorder), which keeps nothing but the edges not
// yet final. The two give the same bytes. Edges are worked out in 4096ths of
// an oscillator cycle, where every edge the models make falls exactly (a UART
// bit is a whole number of 2048ths), and only then rounded to the dump's
// 1 ns timescale.
//
// What the lines show between the recorded events:
// - The UART lines rest high (marking). A frame the line was broken in
//   (COMLCR_BRK) is drawn low from its start bit to its end; a break held
//   between frames is not drawn.
// - SCLK rests at the idle level SPICON_CPOL gives, from the write that set
//   it; a change while a byte is on the wire shows once the byte has ended.
// - MOSI and MISO keep the last bit of their previous byte; before the first
//   byte MOSI is low and MISO high, as its input's pull-up holds it.
// The UART and SPI0 lines are drawn as the controllers drive and see them,
// whatever function their pins have at the time; a pin's own level is under
// its pP_N name while the port drives it.

#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/Gpio.h"
#include "devices/Spi.h"
#include "devices/Uart.h"
#include "trace/Wires.h"

namespace vboard {

// Edge times: 4096ths of an oscillator cycle.
using SubCycles = uint64_t;
inline constexpr uint64_t kSubCycles = 4096;

// Nanoseconds, to the nearest; a half rounds up. One rule for every edge.
uint64_t to_ns(SubCycles t);

// A dump of one-bit wires in one top-level scope. Each nanosecond becomes
// text once settle() says nothing earlier can come; that text waits in the
// body stream (memory unless given a file) until write() puts the header in
// front of it, since the header lists the wires and some are known only at
// the end.
class Vcd {
public:
    explicit Vcd(std::string scope,
                 std::unique_ptr<std::iostream> body = std::make_unique<std::stringstream>());

    // Called once, at the first write to the body that fails, with its
    // errno; nothing more goes to the body then, and write() gives false.
    void on_body_lost(std::function<void(int error)> lost) { body_lost_ = std::move(lost); }
    // Called with each change as its nanosecond becomes final, in order of
    // time: the nanosecond, the wire and its new level; those within the
    // first nanosecond too, as the levels the dump starts from. A body of
    // nullptr keeps no text: the listener is then all that hears the
    // changes, and write() gives false.
    using ChangeListener = std::function<void(uint64_t ns, size_t wire, bool level)>;
    void on_change(ChangeListener listener) { changed_ = std::move(listener); }
    // The wire's level at the end of what is final.
    bool level(size_t wire) const { return level_[wire]; }
    // Every nanosecond before this one is final: settle() has passed it.
    uint64_t final_before() const { return final_before_; }

    // Declares a wire with its level before anything changes it; returns its
    // index for set(). Every wire comes before the first set().
    size_t wire(std::string name, bool initial);
    // The wire takes the level at the time. Levels set for one wire may come
    // in any order of time; of those that land on the same nanosecond the
    // one at the latest time wins, and of those at the same time the last
    // one set.
    void set(size_t wire, SubCycles at, bool level);
    // Nothing set from now on is earlier than `from`: each nanosecond before
    // it is final and goes to the body.
    void settle(SubCycles from);

    // The header, the levels at time 0 under $dumpvars, then each nanosecond
    // at which some wire changes, up to `end`, and a last time stamp at `end`
    // itself. Levels set after `end` are left out. Only the wires that
    // `shown` marks (by index; all when empty) are declared and dumped. Once;
    // false if the body stream failed on the way.
    bool write(std::ostream& out, SubCycles end, const std::vector<bool>& shown = {});

private:
    struct Wire {
        std::string name;
        bool initial;
    };
    struct Change {
        SubCycles time;
        uint64_t ns;     // the time rounded
        uint64_t order;  // of set() calls
        size_t wire;
        bool level;
        bool operator<(const Change& o) const
        {
            return time != o.time ? time < o.time : order < o.order;
        }
    };

    // Every nanosecond before `before_ns`, of the changes up to `until`.
    void flush(uint64_t before_ns, SubCycles until);
    // The text so far to the body.
    void spill_text();

    std::string scope_;
    std::vector<Wire> wires_;
    // In order of time, then of set(): most come in that order anyway, and
    // the rest fall among the few changes not yet final.
    std::deque<Change> pending_;
    uint64_t order_ = 0;
    std::vector<bool> dumpvars_;  // the levels at time 0
    std::vector<bool> level_;     // each wire's level at the end of the body
    std::vector<int> settled_;    // the level a wire ends the current nanosecond at; -1 if unset
    std::vector<size_t> touched_;
    std::unique_ptr<std::iostream> body_;  // "#ns" and "<level><wire index>" lines
    std::string text_;                     // for the body, not yet written to it
    bool body_failed_ = false;
    std::function<void(int error)> body_lost_;
    ChangeListener changed_;
    uint64_t final_before_ = 0;
};

// What crossed a model's wires from its start, added to a dump: each frame
// or byte recorded, and the one on its wire now, whose later edges write()
// leaves out when it ends the dump at the present time.
//
// UART frames: the start bit, the data bits least significant first, the
// parity bit, the stop bits, each from the frame's exact start at its own bit
// time.
void add_uart_lines(Vcd& vcd, size_t tx, size_t rx, const Uart& uart);
// SPI bytes: each of eight serial clock periods T from the byte's start S.
// The clock's leading edge (away from the idle level SPICON_CPOL) comes at
// S + (i + 1/2)T and its trailing edge at S + (i + 1)T, for bit i from 0 to
// 7, whichever the phase, so the byte fills [S, S + 8T] and ends with the
// clock idle. The data lines carry bit i (in wire order) from S + iT under
// SPICON_CPHA clear, where the leading edge samples it, and from the leading
// edge under SPICON_CPHA set, where the trailing edge samples it.
void add_spi_lines(Vcd& vcd, size_t sclk, size_t mosi, size_t miso, const Spi& spi);
// A pin's level, from every change of it.
void add_pin(Vcd& vcd, size_t wire, const GpioPort& port, unsigned pin);
// The pin's level before its first change.
bool level_at_start(const GpioPort& port, unsigned pin);

// Every wire of the board from its start to its present time, in scope
// "board": uart_tx, uart_rx, spi0_sclk, spi0_mosi, spi0_miso, accel_cs_n,
// then pP_N for each pin N of port P that has been an output, in port and
// pin order. A frame or byte still on its wire is drawn up to now. Drawn
// from the models' records: the board must have kept its history.
void write_board_vcd(std::ostream& out, const TracedWires& wires);

// The same dump recorded as the run goes, for a board that keeps no history.
// It watches the models from its making, before anything has crossed a wire,
// and holds back only what may still change: edges after the start of the
// UART frame or SPI byte on its wire (a break written mid-frame redraws the
// whole frame, and a byte is drawn once it ends) and an SPI clock idle level
// whose place waits on the byte around it. The rest goes to `spill` as it
// settles, until write() puts the header in front of it.
class VcdRecorder {
public:
    // `lost` hears of the first write to the spill that fails, with its
    // errno (see Vcd::on_body_lost). A spill of nullptr keeps no text: the
    // recorder then only tells on_change()'s listener, for a live view of
    // the wires, and write() gives false.
    VcdRecorder(const TracedWires& wires, std::unique_ptr<std::iostream> spill,
                std::function<void(int error)> lost = {});
    ~VcdRecorder();
    VcdRecorder(const VcdRecorder&) = delete;
    VcdRecorder& operator=(const VcdRecorder&) = delete;

    // The dump up to the board's present time. Once; false if the spill
    // failed on the way.
    bool write(std::ostream& out);

    // The board's lines among the wires, by index.
    struct Lines {
        size_t tx, rx, sclk, mosi, miso, cs;
    };
    Lines lines() const { return {tx_, rx_, sclk_, mosi_, miso_, cs_}; }
    // Hears each change as it becomes final (Vcd::on_change), the same
    // changes the dump gets; and each wire's level at the end of those.
    void on_change(Vcd::ChangeListener listener) { vcd_.on_change(std::move(listener)); }
    bool level(size_t wire) const { return vcd_.level(wire); }
    uint64_t final_before() const { return vcd_.final_before(); }
    // Makes final what can no longer change: everything before the present
    // time but the frame, the byte or the clock's idle level still under
    // way. The models' reports do this as they come; a live view calls it
    // too, so that a line at rest shows its last edge.
    void settle();

private:
    // Places the idle level changes that this byte, the first to end after
    // them, decides.
    void place_clock_idle(const Spi::Transfer& byte);

    TracedWires wires_;
    Vcd vcd_;
    size_t tx_, rx_, sclk_, mosi_, miso_, cs_;
    size_t first_pin_;  // p0_0; every pin of every port is a wire until write() drops some
    std::deque<Spi::ClockIdle> idle_;  // changes of SCLK's idle level not yet placed
};

}  // namespace vboard
