#pragma once
// What a run of vboard writes: the console on standard output and the files
// that --log-mmio, --log-spi, --vcd, --itm, --coverage, --profile, --trace and --junit name. Every output is checked against
// the others and the run's inputs, and opened, before the run starts; every
// write is checked, so that output lost ends the run with a reason, never in
// silence.

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "vboard/Options.h"

namespace vboard::cli {

// One file that the run writes, through a buffer of its own. The first
// write that fails is kept, with its reason, and reported at once to whoever
// owns the output; from then on nothing more is written to it.
//
// Once a signal has stopped the run (`stop_fd`, the read end of the pipe its
// handler writes to, is readable), a write that would wait for a reader that
// takes no more (a full pipe, a terminal held by flow control) is not made:
// the output is cut short there. It is not lost: the signal ends the run.
class Output {
public:
    // `failure` begins the one line that says it was lost: the line ends
    // with the reason. `name` is what the line of the signal calls it if it
    // is cut short. The descriptor is closed with the output if `owned`.
    Output(int fd, bool owned, std::string name, std::string failure, const int& stop_fd,
           std::function<void(const Output&)> on_lost);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once anything written to the file has been lost or cut.
    [[gnu::format(printf, 2, 3)]] bool print(const char* format, ...);
    bool put(char c);
    bool write(const char* bytes, size_t count);
    bool flush();
    // Flushes the file and closes it; standard output is only flushed.
    // False if it was lost (not if it was cut short).
    bool close();
    // For writers that take a stream: writes through to the file.
    std::ostream& stream();

    // Lost for a reason beside the file's own writes, as if a write had
    // failed with `error`; `failure` begins the line that says so.
    void fail(int error, std::string failure);

    bool lost() const { return error_ != 0; }
    bool cut() const { return cut_; }
    const std::string& name() const { return name_; }
    // "--log-mmio: cannot write 'run.log': No space left on device"
    std::string failure() const;

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(Output& out) : out_(out) {}

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        Output& out_;
    };

    bool usable() const { return !lost() && !cut_; }
    // Writes out what waits in the buffer.
    bool drain();

    int fd_;
    bool owned_;
    // A pipe, a socket or a terminal may make a write wait; a regular file
    // or a device such as /dev/null never does, and is written at once.
    bool may_wait_;
    std::string name_;
    std::string failure_;
    const int& stop_fd_;
    std::function<void(const Output&)> on_lost_;
    int error_ = 0;
    bool cut_ = false;
    std::string buffer_;
    std::unique_ptr<Buffer> streambuf_;
    std::unique_ptr<std::ostream> stream_;
};

// Writes line(what) to standard error, unless it would wait after a signal
// has stopped the run (as Output does): the run's last words must not keep
// it from ending.
void say(std::string_view what, int stop_fd);
// The bytes as they are on standard error, on the same terms: the
// firmware's own standard error (--semihosting).
void write_stderr(std::string_view bytes, int stop_fd);

// The console and the logs of one run.
class Outputs {
public:
    Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // An Error (status 2) of one line if the options' outputs cannot be
    // used: two outputs on one file, or an output on the image or the
    // --uart-in file, whatever names they go by. Looks at the files without
    // touching any.
    static void check_paths(const Options& options);

    // Checks the paths, then opens each log the options name and tries a
    // write of no bytes on each and on standard output (unless the console
    // is elsewhere), all before any is truncated; an Error (status 2) of
    // one line if one cannot be written. From here on a reader that goes away from standard
    // output is a failed write (EPIPE), and a file past the process's size
    // limit too (EFBIG), not the end of the process: SIGPIPE and SIGXFSZ
    // are ignored.
    void open(const Options& options);

    // The read end of the pipe that a signal which stops the run writes to
    // (see Output).
    void stop_on(int fd) { stop_fd_ = fd; }
    int stop_fd() const { return stop_fd_; }

    // Called once, at the first write lost on any output.
    void on_lost(std::function<void()> callback) { on_lost_ = std::move(callback); }

    Output& console() { return *console_; }
    // Null for a log the options do not ask for.
    Output* mmio_log() { return logs_[0].get(); }
    Output* spi_log() { return logs_[1].get(); }
    Output* vcd() { return logs_[2].get(); }
    Output* itm() { return logs_[3].get(); }
    // The --coverage tracefile, written once the run is over.
    Output* coverage() { return logs_[4].get(); }
    Output* profile() { return logs_[5].get(); }
    Output* trace() { return logs_[6].get(); }
    // The --junit report, null unless asked for: written after the run and
    // closed by its writer, not by close().
    Output* report() { return report_.get(); }

    // Flushes and closes every output; then, if one was lost, an Error
    // (status 5) of the line that says which was first.
    void close();
    // What the line of the signal that stopped the run adds for the outputs
    // that it cut short (the report included), or "".
    std::string cut() const;

private:
    void lost(const Output& output);

    std::function<void()> on_lost_;
    int stop_fd_ = -1;
    const Output* first_lost_ = nullptr;
    std::unique_ptr<Output> console_;
    std::unique_ptr<Output> logs_[7];  // --log-mmio, --log-spi, --vcd, --itm, --coverage, --profile, --trace
    std::unique_ptr<Output> report_;
};

}  // namespace vboard::cli
