// Debian's gdb-multiarch, in batch mode, attached to `vboard --gdb` running
// the test image: what a developer does by hand after `make debug`. Both run
// as child processes with bounded waits, and are killed if a wait runs out.
// Then SIGINT and SIGTERM to such a vboard, at each stage of a session.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ElfImage.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Each wait; the whole test takes about a second.
constexpr auto kTimeout = std::chrono::seconds(20);

// A child process whose standard output and error are collected. One that
// is still running when the test is done with it is killed.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv)
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0)
            ::close(out_fd_);
        if (err_fd_ >= 0)
            ::close(err_fd_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Collects output until `done` says so or the deadline passes.
    template <typename Done>
    bool collect_until(Done done, Clock::time_point deadline)
    {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
            if (n < 0)
                return false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0)
                    (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
            }
            if (n == 0 || !status_)
                reap();
        }
        return true;
    }

    // The exit status, once the child has ended within the time given;
    // nothing when it has not (it is then killed) or did not exit.
    std::optional<int> wait(Clock::duration timeout)
    {
        const bool ended = collect_until([this] { return status_.has_value() && drained(); },
                                         Clock::now() + timeout);
        if (!ended || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    void reap()
    {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
    }

    // Everything the child wrote has been read.
    bool drained()
    {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0)
            return true;
        for (const pollfd& f : fds)
            if (f.revents & POLLIN)
                return false;
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

class GdbMultiarch : public ::testing::Test {
protected:
    // Starts the board with a debugger port of the system's choosing and
    // returns that port, as the board prints it.
    std::string start_board(std::vector<std::string> args)
    {
        args.insert(args.begin(), {VBOARD_EXE, "--gdb", "0"});
        args.push_back(image_path_);
        board_.emplace(args);
        if (!board_->started())
            return {};
        const std::string marker = "127.0.0.1:";
        board_->collect_until(
            [&] {
                const size_t at = board_->err().find(marker);
                return at != std::string::npos && board_->err().find(';', at) != std::string::npos;
            },
            Clock::now() + kTimeout);
        const size_t at = board_->err().find(marker);
        if (at == std::string::npos)
            return {};
        const size_t from = at + marker.size();
        return board_->err().substr(from, board_->err().find(';', from) - from);
    }

    // Runs the debugger in batch mode on the image, attached to the port.
    Child run_gdb(const std::string& port, const std::vector<std::string>& commands)
    {
        std::vector<std::string> argv = {GDB_MULTIARCH, "-nx", "-batch", "-ex", "set pagination off",
                                         "-ex", "target remote 127.0.0.1:" + port};
        for (const std::string& c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back(image_path_);
        return Child(argv);
    }

    const std::string image_path_ = vboard::test::firmware_test_image().path();
    std::optional<Child> board_;
};

TEST_F(GdbMultiarch, BreaksAtMainThenAfterTheBurstReadFindsTheSampleTheBoardWasGiven)
{
    const vboard::ElfImage image = vboard::ElfImage::load(image_path_);
    const uint32_t main = image.symbol("main").value() & ~1u;

    const std::string port = start_board({"--accel-xyz", "0x1234,0xFFF0,0x0400"});
    ASSERT_FALSE(port.empty()) << board_->err();
    EXPECT_NE(board_->err().find("gdb-multiarch -q -ex 'target remote 127.0.0.1:" + port + "' /"),
              std::string::npos)
        << "the command to attach, with the image's full path:\n" << board_->err();

    // `break *main`: the very first instruction, before main pushes anything.
    Child gdb = run_gdb(port, {
        "break *main",
        "continue",
        "printf \"at main: pc=%08x sp=%08x\\n\", $pc, $sp",
        "break AccelBurstRead",
        "continue",
        "finish",
        "info symbol $pc",
        "printf \"DataBuffer=%02x %02x %02x %02x %02x %02x\\n\", "
        "((unsigned char*)&DataBuffer)[0], ((unsigned char*)&DataBuffer)[1], "
        "((unsigned char*)&DataBuffer)[2], ((unsigned char*)&DataBuffer)[3], "
        "((unsigned char*)&DataBuffer)[4], ((unsigned char*)&DataBuffer)[5]",
        "kill",
    });
    ASSERT_TRUE(gdb.started());
    const std::optional<int> gdb_status = gdb.wait(kTimeout);
    ASSERT_TRUE(gdb_status.has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    const std::string& said = gdb.out();
    EXPECT_NE(said.find("at main: pc=" + hex8(main) + " sp=200006a0"), std::string::npos) << said;
    EXPECT_NE(said.find("Breakpoint 2, "), std::string::npos) << said;
    EXPECT_NE(said.find(" in AccelBurstRead ()"), std::string::npos) << said;
    EXPECT_NE(said.find("main + "), std::string::npos) << "finish returns into main:\n" << said;
    // The samples, low byte first: X 0x1234, Y 0xFFF0, Z 0x0400.
    EXPECT_NE(said.find("DataBuffer=34 12 f0 ff 00 04"), std::string::npos) << said << gdb.err();

    // Killed, the board ends; what the UART sent up to the burst is out.
    const std::optional<int> board_status = board_->wait(kTimeout);
    EXPECT_EQ(board_status, std::optional<int>(4)) << board_->err();
    EXPECT_NE(board_->out().find("Part ID: 0x"), std::string::npos) << board_->out();
    EXPECT_EQ(board_->out().find("X-Axis"), std::string::npos) << board_->out();
}

TEST_F(GdbMultiarch, DetachLetsTheBoardRunOnToTheEnd)
{
    const std::string port = start_board({"--accel-xyz", "0x0012,0xFFE0,0x0400"});
    ASSERT_FALSE(port.empty()) << board_->err();
    Child gdb = run_gdb(port, {"break AccelBurstRead", "continue", "detach"});
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    EXPECT_NE(gdb.out().find(" in AccelBurstRead ()"), std::string::npos) << gdb.out();

    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(0)) << board_->err();
    EXPECT_NE(board_->out().find("X-Axis: 0x0012\nY-Axis: 0xFFE0\nZ-Axis: 0x0400\n"), std::string::npos)
        << board_->out();
}

// What the debugger reads of the peripherals shows in --log-mmio as the
// debugger's, a register nothing answers too; the core, halted at reset,
// has made no access of its own.
TEST_F(GdbMultiarch, DebuggerAccessesAreMarkedInTheMmioLog)
{
    const vboard::test::TempDir dir;
    const std::string log = dir.file("mmio.log");
    const std::string port = start_board({"--log-mmio", log});
    ASSERT_FALSE(port.empty()) << board_->err();
    Child gdb = run_gdb(port, {"x/1hx 0x40004000", "x/1wx 0x40010000", "kill"});
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    EXPECT_NE(gdb.err().find("Cannot access memory at address 0x40010000"), std::string::npos) << gdb.err();
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(4)) << board_->err();

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("#"))
            lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" R16     SPI0.SPISTA              0x"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" R32     0x40010000               bus-error (no peripheral at 0x40010000)"),
              std::string::npos)
        << lines[1];
    for (const std::string& line : lines)
        EXPECT_TRUE(line.ends_with("  debugger")) << line;
}

// The debugger's end of the connection, packets written by hand. Every
// wait for the board ends after a few seconds.
class RawDebugger {
public:
    explicit RawDebugger(const std::string& port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawDebugger() { ::close(fd_); }
    RawDebugger(const RawDebugger&) = delete;
    RawDebugger& operator=(const RawDebugger&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // `n` bytes, or what came before the time-out.
    std::string receive(size_t n)
    {
        std::string got(n, '\0');
        size_t have = 0;
        while (have < n) {
            const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
            if (r <= 0)
                break;
            have += static_cast<size_t>(r);
        }
        got.resize(have);
        return got;
    }
    // What came until the board closed the connection; nothing if it did
    // not before the time-out.
    std::optional<std::string> until_closed()
    {
        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r == 0)
                return got;
            if (r < 0)
                return std::nullopt;
            got.append(buf, static_cast<size_t>(r));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A directory of the test's own, removed with it.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "vboard-gdb-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

using DebuggedBoard = GdbMultiarch;

// A signal ends the run as it does without a debugger (status 128 + N, the
// output so far and the logs whole), whatever the debugger is at: not yet
// connected, holding the board halted, or waiting while the board runs.
TEST_F(DebuggedBoard, SignalsEndTheRunWhateverTheDebuggerIsAt)
{
    enum class At { Connecting, Halted, Running };
    const struct {
        const char* what;
        At at;
    } stages[] = {
        {"waiting for the debugger", At::Connecting},
        {"halted by the debugger", At::Halted},
        {"running for the debugger", At::Running},
    };
    const std::string report_end = "Z-Axis: 0x0400\n";
    for (const auto& stage : stages) {
        for (const int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(stage.what) + ", SIG" + sigabbrev_np(sig));
            const TempDir dir;
            ASSERT_FALSE(dir.path().empty());
            const std::string mmio = (dir.path() / "mmio.log").string();
            const std::string input = (dir.path() / "late-input.bin").string();
            std::ofstream(input) << 'x';
            // Input due an hour on keeps the run going, paced to the wall
            // clock, long after the report: the signal is what ends it.
            const std::string port =
                start_board({"--log-mmio", mmio, "--accel-xyz", "0x0012,0xFFE0,0x0400", "--realtime",
                             "--uart-in", input, "--uart-in-at", "3600", "--max-time", "7200"});
            ASSERT_FALSE(port.empty()) << board_->err();

            std::optional<RawDebugger> debugger;
            if (stage.at != At::Connecting) {
                debugger.emplace(port);
                ASSERT_TRUE(debugger->connected());
                debugger->send("$QStartNoAckMode#b0");
                ASSERT_EQ(debugger->receive(7), "+$OK#9a");
            }
            if (stage.at == At::Halted) {
                debugger->send("$?#3f");
                ASSERT_EQ(debugger->receive(7), "$S05#b8");
            }
            if (stage.at == At::Running) {
                debugger->send("$c#63");
                ASSERT_TRUE(board_->collect_until([&] { return board_->out().ends_with(report_end); },
                                                  Clock::now() + kTimeout))
                    << board_->out();
            }
            ::kill(board_->pid(), sig);
            EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(128 + sig)) << board_->err();

            if (debugger) {
                // One at its prompt finds the connection closed; one waiting
                // for a halt hears that the program ended with the signal.
                const char* exited = sig == SIGINT ? "$X02#ba" : "$X0f#ee";
                EXPECT_EQ(debugger->until_closed(),
                          std::optional<std::string>(stage.at == At::Running ? exited : ""));
            }
            const std::string& err = board_->err();
            const size_t last = err.rfind('\n', err.size() - 2);
            EXPECT_TRUE(err.ends_with("\n") && last != std::string::npos &&
                        err.substr(last + 1).starts_with("vboard: stopped by SIG" + std::string(sigabbrev_np(sig)) +
                                                         ": interrupted at PC 0x"))
                << err;
            const std::string& out = board_->out();
            EXPECT_EQ(out.empty(), stage.at != At::Running) << out;
            if (stage.at == At::Running) {
                EXPECT_TRUE(out.starts_with("Vendor device ID: 0x") && out.ends_with(report_end)) << out;
            }

            // The log whole to its last line: each byte on the console
            // written to the UART once.
            std::ifstream in(mmio);
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(log.starts_with("# time_s")) << log.substr(0, 100);
            EXPECT_TRUE(log.ends_with("\n")) << log.substr(log.size() - std::min<size_t>(log.size(), 100));
            std::istringstream lines(log);
            size_t tx = 0;
            for (std::string line; std::getline(lines, line);)
                tx += line.find("W8      UART.COMTX") != std::string::npos;
            EXPECT_EQ(tx, out.size());
        }
    }
}

}  // namespace
