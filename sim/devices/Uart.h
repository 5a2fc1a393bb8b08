#pragma once
// Model of the UART: a 16550-style transmitter and receiver without FIFOs, a
// one-byte holding register in front of the transmit shift register, a
// one-byte receive buffer, the four prioritised interrupt sources, and the
// two lines to the terminal (offchip/Terminal) at their far end.
//
// Timing. One bit lasts 32 x D x COMDIV x (M + N/2048) oscillator cycles,
// where D is the oscillator cycles per UART clock cycle (the clock input) and
// the factor M + N/2048 applies only while COMFBR_ENABLE is set (else 1). The
// bit time is an exact number of 2048ths of a cycle; each edge of a frame is
// computed from the frame's exact start, then rounded down to the cycle it
// falls in, so no error builds up bit by bit, nor from one back-to-back frame
// to the next.
//
// Choices where the register tables leave the hardware open:
// - A write to COMTX while the shift register is idle moves the byte on at
//   once: its start bit begins at the write, and the holding register is
//   empty again (COMLSR_THRE stays 1, the transmit-empty source re-arms). A
//   byte written while a frame is on the line waits in the holding register
//   and follows that frame back to back; a second such write replaces it.
// - The frame format, the divisors and COMMCR_LOOPBACK are taken when a
//   frame's start bit begins; changing them mid-frame affects the next frame.
// - No frame starts, either way, while the clock input is gated, COMDIV is 0
//   or the fractional factor is 0; nor while COMCON_DISABLE is set. A frame
//   already on the line finishes. The model cannot see the clock input change:
//   whoever gates or ungates it calls clock_changed().
// - A received byte lands in COMRX, with COMLSR_DR, at the middle of its
//   first stop bit, where the receiver samples the stop bit. A byte arriving
//   while DR is still set replaces the unread one and sets COMLSR_OE.
//   COMRX keeps the last byte once read.
// - OE, PE, FE and BI accumulate until COMLSR is read. A break sets BI and FE
//   (its stop bit is low too) and delivers a 0 byte. A parity error needs a
//   parity bit: with COMLCR_PEN clear the byte arrives clean.
// - The terminal's frames use the line settings in force at their start bit.
//   A frame injected while the previous one is still on the line follows it
//   back to back, as the terminal's own transmitter would send it. A frame
//   that starts while no baud clock runs is lost and takes no line time; one
//   that starts while COMCON_DISABLE or loopback is set is lost as well.
// - The transmit-empty source is raised whenever the holding register empties
//   and when COMIEN_ETBEI goes from 0 to 1 while it is empty.
// - COMMCR_LOOPBACK: the line stays high (marking), transmitted frames go to
//   the receiver instead of the terminal, and the modem inputs read the
//   outputs: CTS from RTS, DSR from DTR, RI from OUT1, DCD from OUT2. A break
//   is not looped.
// - COMIEN_EDMAR and COMIEN_EDMAT are stored; no DMA is modelled. Unnamed
//   bits of the writable registers read back as written. Writes to COMIIR,
//   COMLSR and COMMSR change nothing.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "bus/Clock.h"
#include "bus/Peripheral.h"

namespace vboard {

class Uart : public Peripheral {
public:
    static constexpr uint32_t kBase = 0x40005000;

    enum class LineError {
        Framing,  // the stop bit arrives low
        Parity,   // the parity bit arrives inverted
        Break,    // the line is held low for a whole frame
    };

    // One frame on a line: as the terminal saw it on the transmit line, or as
    // it put it on the receive line.
    struct SentFrame {
        uint8_t byte;                // the data bits: as many as the word length
        unsigned data_bits;          // 5 to 8
        std::optional<bool> parity;  // the parity bit's level, if there was one
        Cycles start;                // the start bit begins
        Cycles stop;                 // the (first) stop bit begins
        Cycles end;                  // the last stop bit ends
        bool broken;                 // the line was held low during the frame (a break)
        // The exact start and bit time, from which every bit edge follows
        // without the rounding of the times above.
        uint64_t origin;       // the start bit begins, in 4096ths of a cycle
        uint64_t bit_time;     // in 2048ths of a cycle, as bit_time() gave it at the start bit
        unsigned stop_halves;  // the stop bits' length in half bits: 2, 3 or 4
        bool stop_low;         // the stop bit was low: a framing error
    };

    // uart_clock: oscillator cycles per cycle of the UART clock, or nothing
    // while the clock control block gates it.
    Uart(VirtualClock& clock, ClockInput uart_clock);

    // The interrupt request output, called with each change of level. It
    // starts low.
    void set_irq_line(IrqLine line) { irq_line_ = std::move(line); }
    bool irq() const { return irq_level_; }

    // The clock input may have changed: a byte waiting to go out can start.
    void clock_changed();

    // One bit, in 2048ths of an oscillator cycle, at the current settings;
    // nothing while no baud clock runs.
    std::optional<uint64_t> bit_time() const;

    // The terminal side.
    const std::vector<SentFrame>& sent() const { return sent_; }
    // Called as each frame's last stop bit ends.
    void on_sent(std::function<void(const SentFrame&)> listener) { on_sent_ = std::move(listener); }
    // The frame on the transmit line now, its times as they will be.
    std::optional<SentFrame> sending() const;
    // Every frame the terminal put on the receive line, as its start bit
    // began, whether or not the receiver took it (COMCON_DISABLE, loopback).
    const std::vector<SentFrame>& line_in() const { return line_in_; }
    // Whether sent() and line_in() go on keeping every frame (they do from
    // the start); a long run keeps none.
    void keep_history(bool on) { keep_history_ = on; }
    // A recorder of the two lines: each frame of sent() as it ends, each of
    // line_in() as it begins, whether kept or not. Empty functions stop it.
    void watch(std::function<void(const SentFrame&)> sent,
               std::function<void(const SentFrame&)> line_in)
    {
        watch_sent_ = std::move(sent);
        watch_line_in_ = std::move(line_in);
    }
    // A frame is on either line, or waits to go out or to be received.
    bool busy() const;
    // When the transmitter will have sent what its holding and shift
    // registers hold, should nothing change: the end of the frame on the
    // line, and of the held byte's after it if that one can start. Now if
    // both are empty.
    Cycles transmit_end() const;
    // COMLCR has been written since reset: the firmware has chosen its
    // frame format.
    bool line_control_written() const { return lcr_written_; }
    // The level of the transmit line now (high is marking, the idle level).
    bool tx_line() const;
    // The terminal sends a byte whose start bit begins at `at`.
    void inject(Cycles at, uint8_t byte);
    void inject_error(Cycles at, LineError error, uint8_t byte = 0);
    // Modem input levels in COMMSR's layout: DCD bit 7, RI 6, DSR 5, CTS 4.
    void set_modem_inputs(uint8_t levels);

    // The registers to their reset values; what the chip was sending or
    // receiving is lost. The terminal's frames still arrive on the line.
    void reset() override;
    bool could_wake(const IrqEnables&) const override { return busy(); }
    std::span<const Register> registers() const override;
    uint32_t read(const Register& reg) override;
    void write(const Register& reg, uint32_t value) override;
    // COMLSR's, while no error flag is up for the read to clear.
    PlainRead plain_read(const Register& reg) const override;

private:
    static uint64_t read_lsr_plain(void* model);
    struct Format {
        unsigned data_bits;
        bool parity;  // COMLCR_PEN
        bool even;    // COMLCR_EPS
        bool stick;   // COMLCR_SP
        unsigned stop_halves;  // 2, 3 (1.5 bits) or 4

        // Half-bits from the start bit to the first stop bit.
        unsigned stop_at() const { return 2 * (1 + data_bits + (parity ? 1 : 0)); }
        unsigned length() const { return stop_at() + stop_halves; }
        uint8_t mask() const { return static_cast<uint8_t>((1u << data_bits) - 1); }
        std::optional<bool> parity_bit(uint8_t data) const;
    };

    struct TxFrame {
        uint8_t data;
        Format format;
        uint64_t origin;  // exact start, in 4096ths of a cycle
        uint64_t half;    // half a bit, in 4096ths of a cycle
        bool looped;
        bool broken;
        Cycles edge(unsigned halves) const { return (origin + halves * half) / 4096; }
        SentFrame record() const;
    };

    struct Incoming {
        Cycles at;
        uint8_t byte;
        std::optional<LineError> error;
    };

    Format format() const;
    bool can_run() const;
    void try_start_tx();
    void start_tx(uint64_t origin);
    void finish_tx();
    void queue_incoming(Incoming frame);
    void arm_pump();
    void pump_rx();
    static SentFrame line_frame(uint64_t origin, uint64_t half, const Format& f,
                                const Incoming& frame);
    void begin_rx(uint64_t origin, uint64_t half, const Format& f, uint8_t byte,
                  std::optional<LineError> error);
    void arrive(uint8_t byte, bool parity_error, bool framing_error, bool brk);
    void update_modem();
    uint8_t lsr() const;
    uint8_t iir() const;
    void update_irq();

    VirtualClock& clock_;
    ClockInput uart_clock_;
    IrqLine irq_line_;
    bool irq_level_ = false;

    uint8_t ien_ = 0;
    uint8_t lcr_ = 0;
    bool lcr_written_ = false;
    uint8_t mcr_ = 0;
    uint16_t fbr_ = 0;
    uint16_t div_ = 1;
    uint8_t con_ = 0;

    std::optional<uint8_t> thr_;
    std::optional<TxFrame> shifting_;
    bool thre_pending_ = false;
    std::vector<SentFrame> sent_;
    std::vector<SentFrame> line_in_;
    bool keep_history_ = true;
    std::function<void(const SentFrame&)> on_sent_;
    std::function<void(const SentFrame&)> watch_sent_;
    std::function<void(const SentFrame&)> watch_line_in_;
    // Events of the chip's side carry the generation they were made in; a
    // reset starts a new one, so those left over do nothing.
    uint64_t generation_ = 0;
    unsigned rx_pending_ = 0;  // received frames not yet in COMRX

    std::deque<Incoming> incoming_;  // terminal frames not yet begun, in time order
    uint64_t rx_line_end_ = 0;       // the terminal's previous frame ends, in 4096ths of a cycle
    std::optional<Cycles> pump_at_;  // when the next frame may begin
    VirtualClock::EventId pump_event_ = 0;
    uint8_t rbr_ = 0;
    // COMLSR's receive flags (DR, OE, PE, FE, BI) in their places: a read
    // of the register polled tests and clears them in one go.
    uint8_t line_ = 0;

    uint8_t modem_inputs_ = 0;
    uint8_t msr_levels_ = 0;
    uint8_t msr_deltas_ = 0;
};

}  // namespace vboard
