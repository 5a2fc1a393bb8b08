// Debian's gdb-multiarch, in batch mode, attached to `vboard --gdb` running
// the test image or the shipped one: what a developer does by hand after
// `make debug`, at source level and at the level of registers and flash,
// and `make debug`'s own script driven from a file of commands. Each runs
// as a child process with bounded waits, and is killed if a wait runs out.
// Then SIGINT, SIGTERM and SIGUSR1 to such a vboard, at each stage of a session.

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

#include "image/ElfImage.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Each wait; the whole test takes about a second.
constexpr auto kTimeout = std::chrono::seconds(20);

// A child process whose standard output and error are collected, standard
// input read from a file. One that is still running when the test is done
// with it is killed, with whatever it started: it leads a process group.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& input = "/dev/null")
    {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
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
            ::kill(-pid_, SIGKILL);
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
    std::string start_board(std::vector<std::string> args, const std::string& image = {})
    {
        args.insert(args.begin(), {VBOARD_EXE, "--gdb", "0"});
        args.push_back(image.empty() ? image_path_ : image);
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

    // Runs the debugger in batch mode on the image, attached to the port;
    // with the settings `make debug` gives it (scripts/vboard.gdb), or none.
    enum class Settings { None, MakeDebug };
    Child run_gdb(const std::string& port, const std::vector<std::string>& commands,
                  const std::string& image = {}, Settings settings = Settings::None)
    {
        std::vector<std::string> argv = {GDB_MULTIARCH, "-nx", "-batch", "-ex", "set pagination off"};
        if (settings == Settings::MakeDebug)
            argv.insert(argv.end(), {"-x", VBOARD_GDB_SCRIPT});
        argv.insert(argv.end(), {"-ex", "target remote 127.0.0.1:" + port});
        for (const std::string& c : commands) {
            argv.push_back("-ex");
            argv.push_back(c);
        }
        argv.push_back(image.empty() ? image_path_ : image);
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
    EXPECT_NE(said.find("Breakpoint 2, AccelBurstRead (Address=14"), std::string::npos) << said;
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
    EXPECT_NE(gdb.out().find("Breakpoint 1, AccelBurstRead ("), std::string::npos) << gdb.out();

    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(0)) << board_->err();
    EXPECT_NE(board_->out().find("X-Axis: 0x0012\nY-Axis: 0xFFE0\nZ-Axis: 0x0400\n"), std::string::npos)
        << board_->out();
}

// A firmware that exits by semihosting under the debugger: gdb is told the
// program exited with its code, and vboard ends with it.
TEST_F(GdbMultiarch, SemihostingExitEndsTheProgramForTheDebuggerToo)
{
    const std::string image = std::string(FIRMWARE_DIR) + "/test-images/semihost-calls.elf";
    const std::string port = start_board({"--semihosting"}, image);
    ASSERT_FALSE(port.empty()) << board_->err();
    Child gdb = run_gdb(port, {"continue"}, image);
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    // The console line is gdb's to show, on its standard error.
    EXPECT_NE(gdb.err().find("vboard: the firmware exited with status 7\n"), std::string::npos) << gdb.err();
    EXPECT_NE(gdb.out().find("exited with code 07"), std::string::npos) << gdb.out();
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(7)) << board_->err();
    EXPECT_EQ(board_->out(), "abcd\n");
}

// The command vboard prints to attach, run as printed: gdb reads the
// image's symbols, attaches, and loads the script `make debug` gives it, so
// that after a reset from main it shows the registers the reset left.
TEST_F(GdbMultiarch, TheAttachCommandPrintedLoadsTheScriptAndAttaches)
{
    const std::string port = start_board({});
    ASSERT_FALSE(port.empty()) << board_->err();
    const std::string heading = "; attach with\n  ";
    const size_t from = board_->err().find(heading);
    ASSERT_NE(from, std::string::npos) << board_->err();
    const size_t start = from + heading.size();
    ASSERT_TRUE(board_->collect_until([&] { return board_->err().find('\n', start) != std::string::npos; },
                                      Clock::now() + kTimeout));
    const std::string command = board_->err().substr(start, board_->err().find('\n', start) - start);
    EXPECT_TRUE(command.starts_with("gdb-multiarch -q -x /")) << command;

    Child gdb({"/bin/sh", "-c",
               command + " -nx -batch -ex 'break main' -ex continue -ex 'monitor reset' "
                         "-ex 'printf \"after reset: lr=%08x\\n\", $lr' -ex kill"});
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    const std::string said = gdb.out() + gdb.err();
    EXPECT_NE(said.find("Breakpoint 1, main () at "), std::string::npos) << said;
    EXPECT_NE(said.find("after reset: lr=ffffffff\n"), std::string::npos) << said;
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(4)) << board_->err();
    // The board says the reset too, where the run's lines go.
    EXPECT_NE(board_->err().find("\nvboard: reset by the debugger at 0."), std::string::npos) << board_->err();
}

// The number of the first line of firmware/app/main.cpp that holds `text`,
// after the first that holds `after`; 0 if there is none. As gdb shows a
// line: "NUMBER\tTEXT".
struct SourceLine {
    unsigned number = 0;
    std::string text;
    std::string shown() const { return std::to_string(number) + "\t" + text + "\n"; }
};

SourceLine main_cpp_line(const std::string& text, const std::string& after = "int main(void)")
{
    std::ifstream in(std::string(FIRMWARE_SOURCE_DIR) + "/app/main.cpp");
    bool past = false;
    unsigned n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (!past)
            past = line.find(after) != std::string::npos;
        else if (line.find(text) != std::string::npos)
            return {n, line};
    }
    return {};
}

// break, next, step, finish, list, info locals and print on the source of
// both images: the test image, each function compiled on its own, and the
// shipped one, optimised across modules with the bring-up folded into main
// (a step there meets the UART's interrupt, which the board runs to its
// end, as a probe steps with interrupts masked).
TEST_F(GdbMultiarch, BothImagesAreDebuggedAtSourceLevel)
{
    const std::string main_cpp = std::string(FIRMWARE_SOURCE_DIR) + "/app/main.cpp";
    const SourceLine first = main_cpp_line("BoardInitialise();");
    const SourceLine second = main_cpp_line("Delay1(10000);");
    const SourceLine third = main_cpp_line("ReportRegister(0x00, ");
    const SourceLine fourth = main_cpp_line("ReportRegister(0x01, ");
    const SourceLine fifth = main_cpp_line("ReportRegister(0x02, ");
    for (const SourceLine* l : {&first, &second, &third, &fourth, &fifth})
        ASSERT_NE(l->number, 0u) << l->text;

    const struct {
        const char* what;
        std::string image;
    } images[] = {
        {"the test image", image_path_},
        {"the shipped image", vboard::test::firmware_image().path()},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        const std::string port = start_board({"--accel-xyz", "0x1234,0xFFF0,0x0400"}, image.image);
        ASSERT_FALSE(port.empty()) << board_->err();
        Child gdb = run_gdb(port,
                            {
                                "break main",
                                "continue",
                                "next",
                                "next",
                                "step",
                                "info locals",
                                "finish",
                                "list",
                                "break PutAccelerationData",
                                "continue",
                                "print DataBuffer",
                                "kill",
                            },
                            image.image);
        ASSERT_TRUE(gdb.started());
        ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
        const std::string& said = gdb.out();
        auto after = [&](const std::string& text, size_t from) {
            const size_t at = said.find(text, from);
            return at == std::string::npos ? at : at + text.size();
        };
        // main's first line, then each next one line on.
        size_t at = after("Breakpoint 1, main () at " + main_cpp + ":" + std::to_string(first.number) + "\n" +
                              first.shown(),
                          0);
        ASSERT_NE(at, std::string::npos) << said;
        at = after(second.shown(), at);
        ASSERT_NE(at, std::string::npos) << "next: " << second.shown() << said;
        at = after(third.shown(), at);
        ASSERT_NE(at, std::string::npos) << "next: " << third.shown() << said;
        // Into the function called there, its locals, and back.
        at = after("ReportRegister (address=", at);
        ASSERT_NE(at, std::string::npos) << "step:\n" << said;
        at = after("\nReadValueTemp = ", at);
        ASSERT_NE(at, std::string::npos) << "info locals:\n" << said;
        at = after("main () at " + main_cpp + ":" + std::to_string(fourth.number) + "\n" + fourth.shown(), at);
        ASSERT_NE(at, std::string::npos) << "finish:\n" << said;
        at = after(fifth.shown(), at);
        ASSERT_NE(at, std::string::npos) << "list:\n" << said;
        // The samples, low byte first: X 0x1234, Y 0xFFF0, Z 0x0400.
        at = after("Breakpoint 2, ", at);
        at = at == std::string::npos ? at : after("PutAccelerationData (", at);
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_NE(said.find("$1 = \"4\\022\\360\\377\\000\\004\", '\\000' <repeats 43 times>\n", at),
                  std::string::npos)
            << said << gdb.err();
        EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(4)) << board_->err();
    }
}

// Registers, memory regions and monitor commands as gdb shows them, with
// the settings `make debug` gives it: after a reset, gdb reads the
// registers again.
TEST_F(GdbMultiarch, MonitorCommandsRegionsAndTheSystemRegisters)
{
    const uint32_t reset_handler = vboard::test::firmware_test_image().symbol("Reset_Handler").value() & ~1u;
    const std::string port = start_board({});
    ASSERT_FALSE(port.empty()) << board_->err();
    Child gdb = run_gdb(port,
                        {
                            "info mem",
                            "monitor help",
                            "monitor frobnicate",
                            // The cycle counter on, then one instruction: a
                            // literal load, two cycles.
                            "set *(unsigned *)0xE000EDFC = 0x01000000",
                            "set *(unsigned *)0xE0001000 = 1",
                            "stepi",
                            "x/x 0xE0001004",
                            "x/x 0xE0040000",
                            "break main",
                            "continue",
                            "monitor halt",
                            "set $basepri = 0x40",
                            "info registers primask basepri faultmask control",
                            "printf \"before: pc=%08x lr=%08x\\n\", $pc, $lr",
                            "monitor reset halt",
                            "printf \"after: pc=%08x lr=%08x basepri=%x\\n\", $pc, $lr, $basepri",
                            "continue",
                            "kill",
                        },
                        {}, Settings::MakeDebug);
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    const std::string said = gdb.out() + gdb.err();
    for (const char* region : {"0x00000000 0x00020000 flash blocksize 0x200 nocache",
                               "0x20000000 0x20002000 rw nocache", "0x40000000 0x40100000 rw nocache",
                               "0x42000000 0x44000000 rw nocache", "0xe0000000 0xe0100000 rw nocache"})
        EXPECT_NE(said.find(region), std::string::npos) << region << "\n" << said;
    EXPECT_NE(said.find("vboard monitor commands:\n  monitor reset "), std::string::npos) << said;
    EXPECT_NE(said.find("vboard: no monitor command \"frobnicate\"; \"monitor help\" lists them\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("no monitor command \"halt\""), std::string::npos) << said;
    EXPECT_NE(said.find("0xe0001004:\t0x00000002\n"), std::string::npos) << "CYCCNT\n" << said;
    EXPECT_NE(said.find("Cannot access memory at address 0xe0040000\n"), std::string::npos) << said;
    for (const char* line : {"primask        0x0 ", "basepri        0x40 ", "faultmask      0x0 ",
                             "control        0x0 "})
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_NE(said.find("before: pc=" + hex8(vboard::test::firmware_test_image().symbol("main").value() & ~1u)),
              std::string::npos)
        << said;
    char reset_line[96];
    std::snprintf(reset_line, sizeof reset_line, "reset: the core halts at 0x%08X <Reset_Handler>, SP 0x200006A0\n",
                  reset_handler);
    EXPECT_NE(said.find(reset_line), std::string::npos) << said;
    EXPECT_NE(said.find("after: pc=" + hex8(reset_handler) + " lr=ffffffff basepri=0\n"), std::string::npos)
        << "gdb shows the registers the reset left\n" << said;
    const size_t second = said.find("Breakpoint 1, main ()", said.find("after: "));
    EXPECT_NE(second, std::string::npos) << "the run from reset reaches main again:\n" << said;
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(4)) << board_->err();
}

// `load` programs flash through the memory map, page by page, and the chip
// starts from reset with the new image: here the board starts with a small
// test image, and gdb loads the firmware into it.
TEST_F(GdbMultiarch, LoadProgramsFlashAndStartsTheNewImageFromReset)
{
    const std::string other = std::string(FIRMWARE_DIR) + "/test-images/interrupts.elf";
    const std::string port = start_board({"--accel-xyz", "0x0012,0xFFE0,0x0400"}, other);
    ASSERT_FALSE(port.empty()) << board_->err();
    Child gdb = run_gdb(port,
                        {
                            "printf \"before: sp=%08x\\n\", $sp",
                            "load",
                            "printf \"after: pc=%08x sp=%08x\\n\", $pc, $sp",
                            "break PutAccelerationData",
                            "continue",
                            "detach",
                        },
                        {}, Settings::MakeDebug);
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    const std::string said = gdb.out() + gdb.err();
    EXPECT_NE(said.find("before: sp=20002000\n"), std::string::npos) << "the small image's stack\n" << said;
    EXPECT_NE(said.find("Loading section .text, size "), std::string::npos) << said;
    EXPECT_NE(said.find("Loading section .data, size "), std::string::npos) << said;
    const uint32_t entry = vboard::test::firmware_test_image().symbol("Reset_Handler").value() & ~1u;
    EXPECT_NE(said.find("Start address 0x" + hex8(entry) + ", load size "), std::string::npos) << said;
    EXPECT_NE(said.find("after: pc=" + hex8(entry) + " sp=200006a0\n"), std::string::npos)
        << "the firmware's vector table, read at reset\n" << said;
    EXPECT_NE(said.find("Breakpoint 1, PutAccelerationData ("), std::string::npos) << said;
    // Detached, the firmware runs on to the end of its report.
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(0)) << board_->err();
    EXPECT_NE(board_->out().find("X-Axis: 0x0012\nY-Axis: 0xFFE0\nZ-Axis: 0x0400\n"), std::string::npos)
        << board_->out();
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

using DebuggedBoard = GdbMultiarch;

// One debugger at a time: a second gdb is told why it is refused, and the
// first is served on.
TEST_F(DebuggedBoard, ASecondGdbIsRefusedWithTheReason)
{
    const std::string port = start_board({});
    ASSERT_FALSE(port.empty()) << board_->err();
    RawDebugger first(port);
    ASSERT_TRUE(first.connected());
    first.send("$?#3f");
    ASSERT_EQ(first.receive(8), "+$S05#b8");

    Child gdb = run_gdb(port, {"info registers pc"});
    ASSERT_TRUE(gdb.started());
    ASSERT_TRUE(gdb.wait(kTimeout).has_value()) << "gdb did not end:\n" << gdb.out() << gdb.err();
    const std::string said = gdb.out() + gdb.err();
    EXPECT_NE(said.find("Remote failure reply: E.vboard: another debugger is attached already; one at a time"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("pc             0x"), std::string::npos) << said;

    first.send("$?#3f");
    EXPECT_EQ(first.receive(8), "+$S05#b8");
    first.send("$k#6b");
    EXPECT_EQ(board_->wait(kTimeout), std::optional<int>(4)) << board_->err();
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

// `make debug`'s script starts the board and gdb together; gdb here reads
// its commands from a file, as from a terminal.
TEST_F(DebuggedBoard, MakeDebugStartsTheBoardAndGdbTogether)
{
    const vboard::test::TempDir dir;
    const std::string commands = dir.file("commands.gdb");
    // gdb wraps a line at the width it takes a terminal to have, such as
    // a stop's "at FILE:LINE" when the checkout's path is long: no width.
    std::ofstream(commands) << "set width 0\nbreak main\ncontinue\nnext\nmonitor reset\n"
                               "printf \"after reset: lr=%08x\\n\", $lr\nkill\n";
    Child debug({VBOARD_DEBUG_SCRIPT, VBOARD_EXE, "0", vboard::test::firmware_image().path(), "--accel-xyz",
                 "0x0012,0xFFE0,0x0400"},
                commands);
    ASSERT_TRUE(debug.started());
    EXPECT_EQ(debug.wait(kTimeout), std::optional<int>(0)) << debug.out() << debug.err();
    const std::string said = debug.out() + debug.err();
    EXPECT_NE(said.find("Remote debugging using 127.0.0.1:"), std::string::npos) << said;
    EXPECT_NE(said.find("Breakpoint 1, main () at "), std::string::npos) << said;
    EXPECT_NE(said.find(main_cpp_line("Delay1(10000);").shown()), std::string::npos) << said;
    EXPECT_NE(said.find("after reset: lr=ffffffff\n"), std::string::npos) << said;
    EXPECT_NE(said.find("[Inferior 1 (Remote target) killed]"), std::string::npos) << said;
}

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
        for (const int sig : {SIGINT, SIGTERM, SIGUSR1}) {
            SCOPED_TRACE(std::string(stage.what) + ", SIG" + sigabbrev_np(sig));
            const vboard::test::TempDir dir;
            const std::string mmio = dir.file("mmio.log");
            const std::string input = dir.file("late-input.bin");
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
                // GDB numbers SIGUSR1 30, not 10 as Linux does.
                const char* exited = sig == SIGINT ? "$X02#ba" : sig == SIGTERM ? "$X0f#ee" : "$X1e#ee";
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
