// The semihosting calls as the firmware makes them: r0 and r1 in, a block
// of words in its memory, r0 and SYS_ERRNO out, and what reaches the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "semihost/Semihost.h"
#include "support/TempDir.h"

namespace vboard::semihost {
namespace {

// Calls the semihosting dispatcher directly, with an operation number and an r1 value, against a
// small in-memory flash and RAM. The fixture is also the host: console output, input chunks,
// messages and the tick count are its own fields, which a test sets before a call or checks after
// it. Arguments go into RAM at fixed places, results come back as r0, as bytes in RAM or through a
// second call for the error number. Handles are given out from 1 upwards, so the order of the
// opens in a test decides which number means which stream.
constexpr uint32_t kFlash = 0x00000000, kFlashSize = 0x1000;
constexpr uint32_t kRam = 0x20000000, kRamSize = 0x800;
constexpr uint32_t kFailed = ~0u;

// Flash and RAM of the sizes above; flash takes no write.
class FakeMemory final : public Memory {
public:
    FakeMemory() : flash_(kFlashSize, 0xEE), ram_(kRamSize, 0) {}
    bool read(uint32_t address, std::span<uint8_t> bytes) const override
    {
        const uint8_t* p = at(address, bytes.size());
        if (!p)
            return false;
        std::copy_n(p, bytes.size(), bytes.begin());
        return true;
    }
    bool write(uint32_t address, std::span<const uint8_t> bytes) override
    {
        // The whole range is checked before a byte is copied, so a refused write leaves RAM as it
        // was.
        if (!writable(address, static_cast<uint32_t>(bytes.size())))
            return false;
        std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - kRam));
        return true;
    }
    bool writable(uint32_t address, uint32_t length) const override
    {
        // The length is compared with the RAM size before the subtraction, which would otherwise
        // wrap for a large length. For 4 bytes at kRam + 0x7FE the offset 0x7FE exceeds 0x800 - 4
        // = 0x7FC, so the range is refused although it begins in RAM.
        return address >= kRam && length <= kRamSize && address - kRam <= kRamSize - length;
    }
    uint32_t largest() const override { return kFlashSize; }

    // Stores each word low byte first, as the firmware would: 0x20023 becomes 23 00 02 00. The
    // address must lie in RAM, and ram_.at throws if a word runs past the end.
    void put_words(uint32_t address, const std::vector<uint32_t>& words)
    {
        for (size_t i = 0; i < words.size(); ++i)
            for (int b = 0; b < 4; ++b)
                ram_.at(address - kRam + 4 * i + b) = static_cast<uint8_t>(words[i] >> (8 * b));
    }
    uint32_t word(uint32_t address) const
    {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b)
            w |= uint32_t{ram_.at(address - kRam + b)} << (8 * b);
        return w;
    }
    // Copies the characters alone, with no terminating zero. A call that looks for one needs it
    // inside the string itself, and the range must lie within RAM.
    void put_text(uint32_t address, const std::string& text)
    {
        std::copy(text.begin(), text.end(), ram_.begin() + (address - kRam));
    }
    std::string text(uint32_t address, size_t length) const
    {
        return {ram_.begin() + (address - kRam), ram_.begin() + (address - kRam + length)};
    }

private:
    // Gives a pointer to a run of bytes lying wholly in one region, or null. A range that starts
    // in a region and leaves it is refused as a whole, so no read comes back partly filled. In the
    // flash test the address is checked first, which keeps kFlashSize - address from wrapping; the
    // address serves as the index because flash starts at 0.
    const uint8_t* at(uint32_t address, size_t length) const
    {
        if (address < kFlash + kFlashSize && length <= kFlashSize - address)
            return flash_.data() + address;
        if (address >= kRam && length <= kRamSize && address - kRam <= kRamSize - length)
            return ram_.data() + (address - kRam);
        return nullptr;
    }
    std::vector<uint8_t> flash_, ram_;
};

// Where the fixture keeps the blocks and texts of its calls.
constexpr uint32_t kBlock = kRam + 0x100;
// The three areas must not overlap, since one call often uses all of them: a block has 0x100 bytes
// before the names start, a name 0x200 before the buffer, and the buffer the last 0x400 bytes of
// RAM.
constexpr uint32_t kName = kRam + 0x200;
constexpr uint32_t kBuffer = kRam + 0x400;

class SemihostCalls : public ::testing::Test {
protected:
    // Without a root the host's files are out of reach, and only the console and the features file
    // can be opened. The host functions capture this, so they see what a test puts into input_ or
    // ticks_ after construction.
    explicit SemihostCalls(std::optional<std::string> root = std::nullopt)
    {
        Config config;
        config.root = std::move(root);
        config.command_line = "fw.elf one two";
        config.lay_out_ram(kRam + 0x300, kRam, kRamSize);
        Host host;
        host.out = [this](std::span<const uint8_t> b) { out_.append(b.begin(), b.end()); };
        host.err = [this](std::span<const uint8_t> b) { err_.append(b.begin(), b.end()); };
        // Hands over at most one chunk a call and puts back what did not fit: "ab" read through a
        // one-byte buffer gives "a", then "b". An empty queue returns 0, which stands for the end
        // of input.
        host.in = [this](std::span<uint8_t> buffer) -> size_t {
            if (input_.empty())
                return 0;
            std::string chunk = input_.front();
            input_.pop_front();
            const size_t n = std::min(chunk.size(), buffer.size());
            std::copy_n(chunk.begin(), n, buffer.begin());
            if (n < chunk.size())
                input_.push_front(chunk.substr(n));
            return n;
        };
        host.say = [this](const std::string& line) { said_.push_back(line); };
        host.ticks = [this] { return ticks_; };
        host.ticks_per_second = 16'000'000;
        host.wall_seconds = [] { return int64_t{1'700'000'000}; };
        semihost_.emplace(std::move(config), std::move(host));
    }

    // Overwrites the start of kBlock with the arguments and passes its address as r1. Some calls
    // write their answer into the same block, so a test must read that answer before it makes the
    // next call through here.
    Semihost::Result call(uint32_t op, std::vector<uint32_t> block)
    {
        memory_.put_words(kBlock, block);
        return semihost_->call(op, kBlock, memory_);
    }
    uint32_t r0(uint32_t op, std::vector<uint32_t> block) { return call(op, std::move(block)).r0; }
    // A call of its own, which takes no block, hence the 0 in r1. It has to follow the failing
    // call before another failure replaces the number.
    uint32_t last_errno() { return semihost_->call(kSysErrno, 0, memory_).r0; }
    // The name's length goes into the block, so the text needs no terminating zero. The mode is
    // the index of an fopen string, from 0 for "r" to 11 for "a+b".
    uint32_t open(const std::string& name, uint32_t mode)
    {
        memory_.put_text(kName, name);
        return r0(kSysOpen, {kName, mode, static_cast<uint32_t>(name.size())});
    }

    FakeMemory memory_;
    std::optional<Semihost> semihost_;
    std::string out_, err_;
    std::deque<std::string> input_;
    std::vector<std::string> said_;
    uint64_t ticks_ = 0;
};

// Calls whose answer is r0 and SYS_ERRNO alone. The console's three handles
// are open first: 1 standard input, 2 standard output, 3 standard error.
TEST_F(SemihostCalls, AnswerInR0AndErrno)
{
    // The same name gives three streams, told apart by the mode. These are assertions because the
    // table below uses the numbers 1 to 3 as fixed handles.
    ASSERT_EQ(open(":tt", 0), 1u);
    ASSERT_EQ(open(":tt", 4), 2u);
    ASSERT_EQ(open(":tt", 8), 3u);
    // One and a half seconds of ticks: 24,000,000 / 16,000,000 = 1.5 s, the 150 centiseconds
    // expected from SYS_CLOCK.
    ticks_ = 16'000'000 * 3 / 2;
    struct Case {
        const char* what;
        uint32_t op;
        std::vector<uint32_t> block;
        uint32_t r0;
        uint32_t error;  // SYS_ERRNO after a call that fails
    };
    const uint32_t kOutside = 0x30000000;
    // Some rows also fix the order of the checks. A name of 4096 bytes at kName would run past RAM
    // as well, yet the length is the error reported. Reading into flash fails although no input is
    // waiting, so the buffer is judged before the input is. The command line has 14 characters and
    // needs a 15th byte for its zero, so a buffer of 14 is one too short.
    const Case cases[] = {
        {"a negative status is an error", kSysIsError, {static_cast<uint32_t>(-5)}, 1, 0},
        {"a count is not", kSysIsError, {7}, 0, 0},
        {"ticks a second", kSysTickFreq, {}, 16'000'000, 0},
        {"centiseconds of virtual time", kSysClock, {}, 150, 0},
        {"the host's seconds", kSysTime, {}, 1'700'000'000, 0},
        {"the console is a terminal", kSysIsTty, {2}, 1, 0},
        {"no handle 9", kSysIsTty, {9}, kFailed, target_errno::kBadF},
        {"no handle 0", kSysClose, {0}, kFailed, target_errno::kBadF},
        {"writing standard input", kSysWrite, {1, kBuffer, 4}, kFailed, target_errno::kBadF},
        {"reading standard output", kSysRead, {2, kBuffer, 4}, kFailed, target_errno::kBadF},
        {"the console does not seek", kSysSeek, {2, 0}, kFailed, target_errno::kSPipe},
        {"nor has a length", kSysFlen, {1}, kFailed, target_errno::kSPipe},
        {"a mode beyond a+b", kSysOpen, {kName, 12, 3}, kFailed, target_errno::kInval},
        {"a name too long", kSysOpen, {kName, 0, 4096}, kFailed, target_errno::kNameTooLong},
        {"a name outside memory", kSysOpen, {kOutside, 0, 3}, kFailed, target_errno::kFault},
        {"a buffer outside memory", kSysWrite, {2, kOutside, 4}, kFailed, target_errno::kFault},
        {"a buffer past the end of RAM", kSysWrite, {2, kRam + kRamSize - 2, 4}, kFailed,
         target_errno::kFault},
        {"a length beyond any memory", kSysWrite, {2, kFlash, kFlashSize + 1}, kFailed, target_errno::kFault},
        {"reading into flash", kSysRead, {1, kFlash, 4}, kFailed, target_errno::kFault},
        {"a command line that does not fit", kSysGetCmdline, {kBuffer, 14}, kFailed, target_errno::kInval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r0(c.op, c.block), c.r0);
        // The error number is compared for failures alone; the 0 in the other rows is a filler and
        // is not checked.
        if (c.r0 == kFailed) {
            EXPECT_EQ(last_errno(), c.error);
        }
    }
    // A refused write must not let part of its bytes through, and none of these failures is worth
    // a message to the user.
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(said_.empty());
}

TEST_F(SemihostCalls, BlockOutsideMemoryFailsTheCall)
{
    // This address is four bytes below RAM, so the first word of the block is missing although the
    // following ones would be readable.
    EXPECT_EQ(semihost_->call(kSysWrite, 0x1FFFFFFC, memory_).r0, kFailed);
    EXPECT_EQ(last_errno(), target_errno::kFault);
    // SYS_HEAPINFO first reads a pointer from r1, and here just two of that word's four bytes are
    // in RAM.
    EXPECT_EQ(semihost_->call(kSysHeapInfo, kRam + kRamSize - 2, memory_).r0, kFailed);
}

TEST_F(SemihostCalls, ConsoleWritesReachTheHostStreams)
{
    ASSERT_EQ(open(":tt", 4), 1u);  // "w": standard output
    ASSERT_EQ(open(":tt", 9), 2u);  // "ab": standard error
    memory_.put_text(kBuffer, "out\nerr\n");
    EXPECT_EQ(r0(kSysWrite, {1, kBuffer, 4}), 0u);
    EXPECT_EQ(r0(kSysWrite, {2, kBuffer + 4, 4}), 0u);
    // WRITEC and WRITE0 go to standard output.
    memory_.put_text(kName, std::string("c0\0", 3));
    // Both calls take r1 as the address of the text itself, not of a block. WRITEC sends the one
    // byte "c" and WRITE0 sends "c0" up to the zero, which together make the "cc0" after the first
    // line.
    semihost_->call(kSysWriteC, kName, memory_);
    semihost_->call(kSysWrite0, kName, memory_);
    EXPECT_EQ(out_, "out\ncc0");
    EXPECT_EQ(err_, "err\n");
}

TEST_F(SemihostCalls, StandardInputGivesWhatHasComeThenItsEnd)
{
    // Two chunks show that a read returns with what one host call gave. Had it gone on to the
    // second chunk, 3 bytes would have come and the answer would be 5, not 6.
    input_ = {"ab", "c"};
    ASSERT_EQ(open(":tt", 1), 1u);  // "rb"
    // The count not read: 8 asked, 2 come.
    EXPECT_EQ(r0(kSysRead, {1, kBuffer, 8}), 6u);
    EXPECT_EQ(memory_.text(kBuffer, 2), "ab");
    EXPECT_EQ(semihost_->call(kSysReadC, 0, memory_).r0, uint32_t{'c'});
    // At the end, nothing read: the whole length.
    EXPECT_EQ(r0(kSysRead, {1, kBuffer, 8}), 8u);
    EXPECT_EQ(semihost_->call(kSysReadC, 0, memory_).r0, kFailed);
}

TEST_F(SemihostCalls, FeaturesFileOffersExtendedExitAndSeparateStderr)
{
    // This name is answered without a root, so it does not go through the rules for host files. It
    // behaves as a read-only file of 5 bytes: four of signature and one of feature bits, where
    // 0x03 sets bits 0 and 1.
    const uint32_t h = open(":semihosting-features", 0);
    ASSERT_NE(h, kFailed);
    EXPECT_EQ(r0(kSysFlen, {h}), 5u);
    EXPECT_EQ(r0(kSysIsTty, {h}), 0u);
    EXPECT_EQ(r0(kSysRead, {h, kBuffer, 8}), 3u);
    EXPECT_EQ(memory_.text(kBuffer, 5), "SHFB\x03");
    // Offset 4 is the feature byte, so firmware can skip the signature and read that byte alone.
    EXPECT_EQ(r0(kSysSeek, {h, 4}), 0u);
    EXPECT_EQ(r0(kSysRead, {h, kBuffer, 1}), 0u);
    EXPECT_EQ(memory_.text(kBuffer, 1), "\x03");
    EXPECT_EQ(r0(kSysClose, {h}), 0u);
    // The first close gave the handle up, so a second one finds nothing to close.
    EXPECT_EQ(r0(kSysClose, {h}), kFailed);
    EXPECT_EQ(open(":semihosting-features", 4), kFailed);
}

TEST_F(SemihostCalls, CommandLineHeapAndElapsedFillTheirBlocks)
{
    // 15 is the smallest buffer that works: 14 characters and the zero. The length written back
    // into the block's second word leaves the zero out, hence 14.
    EXPECT_EQ(r0(kSysGetCmdline, {kBuffer, 15}), 0u);
    EXPECT_EQ(memory_.text(kBuffer, 15), std::string("fw.elf one two\0", 15));
    EXPECT_EQ(memory_.word(kBlock + 4), 14u);

    // r1 points to a word that points to the block.
    memory_.put_words(kBlock, {kBuffer});
    EXPECT_EQ(semihost_->call(kSysHeapInfo, kBlock, memory_).r0, 0u);
    // This RAM is no larger than the stack's share: the heap is empty.
    EXPECT_EQ(memory_.word(kBuffer), kRam + 0x300);       // heap base
    EXPECT_EQ(memory_.word(kBuffer + 4), kRam + 0x300);   // heap limit
    EXPECT_EQ(memory_.word(kBuffer + 8), kRam + kRamSize);  // stack base
    EXPECT_EQ(memory_.word(kBuffer + 12), kRam + 0x300);  // stack limit

    // A count above 32 bits shows both halves: the low word, 2, comes first and the high word, 1,
    // after it. Here r1 is the address of the result itself, with no pointer in between.
    ticks_ = 0x1'0000'0002;
    EXPECT_EQ(semihost_->call(kSysElapsed, kBuffer, memory_).r0, 0u);
    EXPECT_EQ(memory_.word(kBuffer), 2u);
    EXPECT_EQ(memory_.word(kBuffer + 4), 1u);
}

TEST(SemihostRam, HeapFromTheImageEndToTheStackLimit)
{
    struct Case {
        uint32_t ram_end;
        uint32_t heap_base, limit;  // the heap's limit is the stack's
    };
    // RAM ends at 0x20002000, so the stack's share normally starts at 0x20001800. If the image
    // reaches beyond that, the limit moves up to the image's end: with 0x20001C00 the heap is
    // empty and the stack keeps 0x400 bytes. In the last row neither has any room.
    const Case cases[] = {
        {0x20000400, 0x20000400, 0x20001800},  // the stack's 2 KiB below the top
        {0x20000000, 0x20000000, 0x20001800},  // an image without RAM use
        {0x20001C00, 0x20001C00, 0x20001C00},  // less than the stack's share left: no heap
        {0x20002000, 0x20002000, 0x20002000},
    };
    for (const Case& c : cases) {
        Config config;
        config.lay_out_ram(c.ram_end, 0x20000000, 0x2000);
        EXPECT_EQ(config.heap_base, c.heap_base) << std::hex << c.ram_end;
        EXPECT_EQ(config.heap_limit, c.limit) << std::hex << c.ram_end;
        EXPECT_EQ(config.stack_limit, c.limit) << std::hex << c.ram_end;
        EXPECT_EQ(config.stack_base, 0x20002000u);
    }
}

TEST_F(SemihostCalls, ExitGivesTheStatus)
{
    struct Case {
        uint32_t op;
        std::vector<uint32_t> block;  // SYS_EXIT: its reason in r1 itself
        int status;
        bool abnormal;
    };
    // Any reason other than an application exit gives the abnormal status, and the code beside it
    // is ignored, as with 5 in the last row. An application's own status is cut to its low 8 bits,
    // so 0x1FF becomes 0xFF.
    const Case cases[] = {
        {kSysExit, {kApplicationExit}, 0, false},
        {kSysExit, {0x20023}, kAbnormalExitStatus, true},
        {kSysExitExtended, {kApplicationExit, 3}, 3, false},
        {kSysExitExtended, {kApplicationExit, 0x1FF}, 0xFF, false},
        {kSysExitExtended, {0x20027, 5}, kAbnormalExitStatus, true},
    };
    for (const Case& c : cases) {
        memory_.put_words(kBlock, c.block);
        // SYS_EXIT carries its reason in r1, so the value itself is passed where the extended call
        // gets the block's address. One Semihost serves all the rows: an exit is only reported in
        // the result, and acting on it is left to the caller.
        const Semihost::Result r = semihost_->call(c.op, c.op == kSysExit ? c.block[0] : kBlock, memory_);
        ASSERT_TRUE(r.exit_status.has_value());
        EXPECT_EQ(*r.exit_status, c.status);
        EXPECT_EQ(!r.exit_reason.empty(), c.abnormal) << r.exit_reason;
    }
    // A block the firmware does not have ends nothing.
    const Semihost::Result bad = semihost_->call(kSysExitExtended, 0x30000000, memory_);
    EXPECT_FALSE(bad.exit_status.has_value());
    EXPECT_EQ(bad.r0, kFailed);
}

TEST_F(SemihostCalls, CallNotServedReturnsMinusOneAndIsSaidOnce)
{
    // The second round must fail just as the first did but add no message, which leaves two lines
    // for four refused calls: one for a known call that is not served, one for an unknown number.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(semihost_->call(kSysRemove, kBlock, memory_).r0, kFailed);
        EXPECT_EQ(last_errno(), target_errno::kNoSys);
        EXPECT_EQ(semihost_->call(0x99, 0, memory_).r0, kFailed);
    }
    ASSERT_EQ(said_.size(), 2u);
    EXPECT_NE(said_[0].find("SYS_REMOVE"), std::string::npos) << said_[0];
    EXPECT_NE(said_[1].find("0x00000099 is unknown"), std::string::npos) << said_[1];
}

TEST_F(SemihostCalls, HostFilesRefusedWithoutARoot)
{
    // The error is a denied access, not a missing file: without a root the name is refused whether
    // or not such a file exists.
    EXPECT_EQ(open("data.txt", 0), kFailed);
    EXPECT_EQ(last_errno(), target_errno::kAcces);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_NE(said_[0].find("'data.txt' refused: no --semihosting-root"), std::string::npos) << said_[0];
}

// The directory before the calls, which open it.
struct TempRoot {
    test::TempDir dir_;
};

// Bases are built in the order listed, so dir_ exists before the argument for SemihostCalls is
// worked out, and it is destroyed after the Semihost that uses it. Swapping the two bases would
// break both.
class SemihostFiles : protected TempRoot, public SemihostCalls {
protected:
    SemihostFiles() : SemihostCalls(prepare()) {}
    // Lays out a root with one plain file, one directory and a link that leads out of it. The
    // secret file really exists beside the root, so a refusal of "../secret.txt" or "link" cannot
    // come from a file that is missing.
    std::string prepare()
    {
        std::filesystem::create_directory(dir_.path() / "root");
        // The stream is a temporary, closed at the end of the statement, so the ten bytes are in
        // the file before any test opens it.
        std::ofstream(dir_.path() / "root" / "data.txt") << "0123456789";
        std::ofstream(dir_.path() / "secret.txt") << "secret";
        std::filesystem::create_symlink("../secret.txt", dir_.path() / "root" / "link");
        std::filesystem::create_directory(dir_.path() / "root" / "sub");
        return (dir_.path() / "root").string();
    }
};

TEST_F(SemihostFiles, ReadSeekAndLengthOfAFileBelowTheRoot)
{
    const uint32_t h = open("data.txt", 1);  // "rb"
    ASSERT_NE(h, kFailed);
    EXPECT_EQ(r0(kSysIsTty, {h}), 0u);
    EXPECT_EQ(r0(kSysFlen, {h}), 10u);
    EXPECT_EQ(r0(kSysRead, {h, kBuffer, 4}), 0u);
    EXPECT_EQ(memory_.text(kBuffer, 4), "0123");
    EXPECT_EQ(r0(kSysSeek, {h, 8}), 0u);
    // 2 left of the 6 asked: 4 not read.
    EXPECT_EQ(r0(kSysRead, {h, kBuffer, 6}), 4u);
    EXPECT_EQ(memory_.text(kBuffer, 2), "89");
    // The handle was opened for reading, so a write fails with the same error as one to standard
    // input, and the file is not touched.
    EXPECT_EQ(r0(kSysWrite, {h, kBuffer, 2}), kFailed);
    EXPECT_EQ(last_errno(), target_errno::kBadF);
    EXPECT_EQ(r0(kSysClose, {h}), 0u);
}

TEST_F(SemihostFiles, WriteCreatesAFileBelowTheRoot)
{
    const uint32_t h = open("out.txt", 4);  // "w"
    ASSERT_NE(h, kFailed);
    memory_.put_text(kBuffer, "written");
    EXPECT_EQ(r0(kSysWrite, {h, kBuffer, 7}), 0u);
    // Closed before the host reads the file back, so that no bytes still held in a buffer are
    // missed.
    EXPECT_EQ(r0(kSysClose, {h}), 0u);
    std::ifstream in(dir_.path() / "root" / "out.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "written");
}

TEST_F(SemihostFiles, RefusedOpensSayWhyAndSetErrno)
{
    struct Case {
        std::string name;
        uint32_t error;
    };
    const Case cases[] = {
        {"../secret.txt", target_errno::kAcces},
        {"link", target_errno::kAcces},
        {"/etc/passwd", target_errno::kAcces},
        {"sub", target_errno::kAcces},  // a directory: no regular file
        {"missing.txt", target_errno::kNoEnt},
    };
    for (const Case& c : cases) {
        // Cleared for each name, so the count of one below means one message for this open and not
        // a total over the table.
        said_.clear();
        EXPECT_EQ(open(c.name, 0), kFailed) << c.name;
        EXPECT_EQ(last_errno(), c.error) << c.name;
        ASSERT_EQ(said_.size(), 1u) << c.name;
        EXPECT_NE(said_[0].find("'" + c.name + "' refused"), std::string::npos) << said_[0];
    }
}

TEST_F(SemihostFiles, OpenFilesAreBounded)
{
    // One file opened repeatedly gets a new handle each time. The console open that follows fails
    // too, so console handles count against the same limit as files.
    for (size_t i = 0; i < kMaxOpenFiles; ++i)
        ASSERT_NE(open("data.txt", 0), kFailed) << i;
    EXPECT_EQ(open(":tt", 4), kFailed);
    EXPECT_EQ(last_errno(), target_errno::kMFile);
    // A handle closed is a handle free again, the lowest first.
    EXPECT_EQ(r0(kSysClose, {5}), 0u);
    EXPECT_EQ(open(":tt", 4), 5u);
}

TEST(SemihostRoot, ThatCannotBeOpenedIsAnError)
{
    // A root that does not exist is reported when the Semihost is constructed, not at the
    // firmware's first open.
    Config config;
    config.root = "/nonexistent/semihost-root";
    EXPECT_THROW(Semihost(config, Host{}), std::runtime_error);
}

}  // namespace
}  // namespace vboard::semihost
