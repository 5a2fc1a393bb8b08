#pragma once
// What a run of vboard writes: the console on standard output and the files
// that --log-mmio, --log-spi, --vcd and --junit name. Every output is checked against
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

// One file that the run writes. The first write that fails is kept, with its
// reason, and reported at once to whoever owns the output; from then on
// nothing more is written to it.
class Output {
public:
    // `failure` begins the one line that says it was lost: the line ends
    // with the reason.
    Output(std::FILE* file, std::string failure, std::function<void(const Output&)> on_lost);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // False once anything written to the file has been lost.
    [[gnu::format(printf, 2, 3)]] bool print(const char* format, ...);
    bool put(char c);
    bool write(const char* bytes, size_t count);
    bool flush();
    // Flushes the file and closes it; standard output is only flushed.
    bool close();
    // For writers that take a stream: writes through to the file.
    std::ostream& stream();

    bool lost() const { return error_ != 0; }
    // "vboard: --log-mmio: cannot write 'run.log': No space left on device"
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

    bool check(bool ok);

    std::FILE* file_;
    std::string failure_;
    std::function<void(const Output&)> on_lost_;
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// The console and the logs of one run.
class Outputs {
public:
    Outputs();
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    // One line that says why the options' outputs cannot be used, or ""
    // when they can: two outputs on one file, or an output on the image or
    // the --uart-in file, whatever names they go by. Looks at the files
    // without touching any.
    static std::string check_paths(const Options& options);

    // Checks the paths, then opens each log the options name, all before
    // any is truncated; one line why one cannot be written, or "". From
    // here on a reader that goes away from standard output is a failed
    // write (EPIPE), not the end of the process: SIGPIPE is ignored.
    std::string open(const Options& options);

    // Called once, at the first write lost on any output.
    void on_lost(std::function<void()> callback) { on_lost_ = std::move(callback); }

    Output& console() { return *console_; }
    // Null for a log the options do not ask for.
    Output* mmio_log() { return logs_[0].get(); }
    Output* spi_log() { return logs_[1].get(); }
    Output* vcd() { return logs_[2].get(); }
    // The --junit report, null unless asked for: written after the run and
    // closed by its writer, not by close().
    Output* report() { return report_.get(); }

    // Flushes and closes every output; the line that says which was lost
    // first, or "" if none was.
    std::string close();

private:
    void lost(const Output& output);

    std::function<void()> on_lost_;
    const Output* first_lost_ = nullptr;
    std::unique_ptr<Output> console_;
    std::unique_ptr<Output> logs_[3];  // --log-mmio, --log-spi, --vcd
    std::unique_ptr<Output> report_;
};

}  // namespace vboard::cli
