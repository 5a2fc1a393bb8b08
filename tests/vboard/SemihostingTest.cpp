// vboard --semihosting as a user runs it: a program on the C library
// (tests/images/semihost/newlib-stdio.c) reads its arguments and standard
// input, prints on standard output and error, opens files under the root
// and exits with its own code; and the calls' output between the UART's.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

namespace fs = std::filesystem;

const std::string kNewlibImage = std::string(FIRMWARE_DIR) + "/test-images/newlib-stdio.elf";
const std::string kCallsImage = std::string(FIRMWARE_DIR) + "/test-images/semihost-calls.elf";

std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// vboard with these arguments, `input` on its standard input.
Outcome vboard_with_input(const std::string& input, const std::vector<std::string>& args)
{
    std::string command = "printf %s " + quoted(input) + " | exec " + quoted(VBOARD_EXE);
    for (const std::string& a : args)
        command += " " + quoted(a);
    return run_program("/bin/sh", {"-c", command});
}

// root/ holds hello.txt and two links: to a file beside root/, and to a
// directory above it. secret.txt lies beside root/.
class NewlibProgram : public ::testing::Test {
protected:
    NewlibProgram()
    {
        fs::create_directory(root_);
        std::ofstream(root_ / "hello.txt") << "hello from a file\n";
        std::ofstream(dir_.path() / "secret.txt") << "secret\n";
        fs::create_symlink("../secret.txt", root_ / "link.txt");
        fs::create_directory_symlink("..", root_ / "up");
    }
    test::TempDir dir_;
    fs::path root_ = dir_.path() / "root";
};

TEST_F(NewlibProgram, StreamsArgumentsFilesAndExitCode)
{
    const std::string secret = (dir_.path() / "secret.txt").string();
    const Outcome o = vboard_with_input("a line typed\nnot read\n",
                                        {"--semihosting", "--semihosting-root", root_.string(), kNewlibImage,
                                         "--", "hello.txt", "../secret.txt", "link.txt", "up/secret.txt", secret});
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_EQ(o.out, "argc 6\n"
                     "argv[0] " + kNewlibImage + "\n"
                     "argv[1] hello.txt\n"
                     "argv[2] ../secret.txt\n"
                     "argv[3] link.txt\n"
                     "argv[4] up/secret.txt\n"
                     "argv[5] " + secret + "\n"
                     "read: a line typed\n"
                     "hello.txt: hello from a file\n"
                     "../secret.txt: refused, errno 13\n"
                     "link.txt: refused, errno 13\n"
                     "up/secret.txt: refused, errno 13\n" +
                     secret + ": refused, errno 13\n");
    const std::string refusal = "' refused: not a plain path below --semihosting-root";
    EXPECT_EQ(o.err, "a line on stderr\n"
                     "vboard: semihosting: open of '../secret.txt" + refusal + " (no '..', no leading '/', no symbolic link)\n"
                     "vboard: semihosting: open of 'link.txt" + refusal + " (no '..', no leading '/', no symbolic link)\n"
                     "vboard: semihosting: open of 'up/secret.txt" + refusal + " (no '..', no leading '/', no symbolic link)\n"
                     "vboard: semihosting: open of '" + secret + refusal + " (no '..', no leading '/', no symbolic link)\n"
                     "vboard: the firmware exited with status 3\n");
}

TEST_F(NewlibProgram, WithoutARootNoFileAndAtTheInputsEndNoLine)
{
    const Outcome o = vboard_with_input("", {"--semihosting", kNewlibImage, "--", "hello.txt"});
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_NE(o.out.find("read nothing\nhello.txt: refused, errno 13\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("open of 'hello.txt' refused: no --semihosting-root gives host files\n"), std::string::npos)
        << o.err;
}

// Before any output is opened: the log named is not made.
TEST(Semihosting, RootThatIsNoDirectoryIsRefusedBeforeTheRun)
{
    const TempDir dir;
    const Outcome o = run_program(VBOARD_EXE, {"--semihosting", "--semihosting-root", "/nonexistent/root",
                                               "--log-mmio", dir.file("run.log"), kNewlibImage});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "vboard: --semihosting-root: cannot open the directory '/nonexistent/root': No such file or "
                     "directory\n");
    EXPECT_FALSE(fs::exists(dir.file("run.log")));
}

// Each byte in virtual-time order: the UART's as its stop bit ends, a
// call's as it is made.
TEST(Semihosting, CallsWriteBetweenTheUartsBytes)
{
    const Outcome served = run_program(VBOARD_EXE, {"--semihosting", kCallsImage});
    EXPECT_EQ(served.exit_code, 7) << served.err;
    EXPECT_EQ(served.out, "abcd\n");
    EXPECT_EQ(served.err, "vboard: the firmware exited with status 7\n");

    // Without --semihosting the first call is a breakpoint that ends the run,
    // and the line says what the BKPT asked for.
    const Outcome plain = run_program(VBOARD_EXE, {kCallsImage});
    EXPECT_EQ(plain.exit_code, 1) << plain.err;
    EXPECT_EQ(plain.out, "a");
    EXPECT_NE(plain.err.find("vboard: breakpoint at PC"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("(bkpt 0xAB: a semihosting call, which --semihosting serves)"), std::string::npos)
        << plain.err;
}

}  // namespace
}  // namespace vboard::test
