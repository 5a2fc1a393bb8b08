#pragma once
// ARM semihosting as a debugger serves it: the firmware executes `bkpt
// 0xAB` with the operation in r0 and a parameter (most often the address of
// a block of words) in r1, and the host answers in r0. These are the calls
// a C library makes (newlib's rdimon): the console, files, the time, the
// command line, the heap and the exit.
//
// The console is the host's: ":tt" opened for reading is standard input,
// for writing standard output, for appending standard error. Host files
// are opened only below one directory (Beneath.h), and only when there is
// one. Every address the firmware gives is checked against its memory: a
// block, a name or a buffer outside it is an error for the firmware
// (EFAULT), never a host access, and a length is never larger than that
// memory.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vboard::semihost {

// The operation numbers (r0).
enum Op : uint32_t {
    kSysOpen = 0x01,
    kSysClose = 0x02,
    kSysWriteC = 0x03,
    kSysWrite0 = 0x04,
    kSysWrite = 0x05,
    kSysRead = 0x06,
    kSysReadC = 0x07,
    kSysIsError = 0x08,
    kSysIsTty = 0x09,
    kSysSeek = 0x0A,
    kSysFlen = 0x0C,
    kSysTmpnam = 0x0D,
    kSysRemove = 0x0E,
    kSysRename = 0x0F,
    kSysClock = 0x10,
    kSysTime = 0x11,
    kSysSystem = 0x12,
    kSysErrno = 0x13,
    kSysGetCmdline = 0x15,
    kSysHeapInfo = 0x16,
    kSysExit = 0x18,
    kSysExitExtended = 0x20,
    kSysElapsed = 0x30,
    kSysTickFreq = 0x31,
};

// SYS_EXIT's reason for a program that has ended normally; any other
// reason (a run-time error, a stack overflow, ...) is an abnormal end.
inline constexpr uint32_t kApplicationExit = 0x20026;
// The exit status of an abnormal end.
inline constexpr int kAbnormalExitStatus = 1;
// The immediate of the breakpoint instruction that makes a call.
inline constexpr uint8_t kBkptImmediate = 0xAB;
// At most this many files open at once, the console's included.
inline constexpr size_t kMaxOpenFiles = 16;

// errno values as the firmware's C library numbers them (newlib's).
namespace target_errno {
inline constexpr uint32_t kNoEnt = 2, kIo = 5, kBadF = 9, kAcces = 13, kFault = 14, kInval = 22,
                          kMFile = 24, kSPipe = 29, kNameTooLong = 91, kNoSys = 88;
}

// The firmware's memory as the calls see it: flash and RAM. A read or a
// write that does not lie wholly inside one of them fails (false), and so
// does a write to flash.
class Memory {
public:
    virtual ~Memory() = default;
    virtual bool read(uint32_t address, std::span<uint8_t> bytes) const = 0;
    virtual bool write(uint32_t address, std::span<const uint8_t> bytes) = 0;
    // Whether write() would take `length` bytes at `address`: asked before
    // a file is read, so that a bad buffer leaves the file where it was.
    virtual bool writable(uint32_t address, uint32_t length) const = 0;
    // The largest number of bytes any read or write can take: the larger
    // of the two memories.
    virtual uint32_t largest() const = 0;
};

// The host's side of the calls.
struct Host {
    // The firmware's standard output and error, written as each call comes.
    std::function<void(std::span<const uint8_t>)> out;
    std::function<void(std::span<const uint8_t>)> err;
    // Standard input: waits for a byte, then gives what has come up to the
    // buffer's size; 0 at its end.
    std::function<size_t(std::span<uint8_t>)> in;
    // One line of the host's own on its standard error (a refused open, a
    // call not served), without the newline.
    std::function<void(const std::string&)> say;
    // Virtual time: ticks since the board started, and ticks a second.
    std::function<uint64_t()> ticks;
    uint64_t ticks_per_second = 1;
    // Seconds since 1970 (SYS_TIME), the host's wall clock.
    std::function<int64_t()> wall_seconds;
};

struct Config {
    // --semihosting-root: the only directory whose files may be opened;
    // without one, every host file is refused.
    std::optional<std::string> root;
    // SYS_GET_CMDLINE's text.
    std::string command_line;
    // SYS_HEAPINFO's block.
    uint32_t heap_base = 0, heap_limit = 0, stack_base = 0, stack_limit = 0;

    // The stack's share of RAM, in bytes, below its top.
    static constexpr uint32_t kStackSize = 2048;
    // The block for an image whose use of RAM (its data and bss) ends at
    // `ram_end`, in RAM of `ram_size` bytes from `ram_base`: the stack from
    // the top of RAM down to kStackSize bytes below it, the heap from the
    // image's end up to the stack's limit. An image that leaves less than
    // the stack's share has an empty heap, the stack's limit at its end.
    void lay_out_ram(uint32_t ram_end, uint32_t ram_base, uint32_t ram_size);
};

class Semihost {
public:
    // The root directory is opened here: an error (std::runtime_error, its
    // message a line for the user) if it cannot be.
    Semihost(Config config, Host host);
    ~Semihost();
    Semihost(const Semihost&) = delete;
    Semihost& operator=(const Semihost&) = delete;

    struct Result {
        uint32_t r0 = 0;
        // SYS_EXIT and SYS_EXIT_EXTENDED: the run ends, with this status.
        std::optional<int> exit_status = std::nullopt;
        // An abnormal end: its reason, for the user ("stack overflow").
        std::string exit_reason = {};
    };
    // One call, `op` and `param` from r0 and r1.
    Result call(uint32_t op, uint32_t param, Memory& memory);

    // The name of an operation, "SYS_OPEN"; "" for a number that is none.
    static std::string_view op_name(uint32_t op);

private:
    enum class Kind { Stdin, Stdout, Stderr, Features, File };
    struct Handle {
        Kind kind;
        int fd = -1;        // File
        uint32_t pos = 0;   // Features: where the next read starts
    };

    uint32_t fail(uint32_t error);
    std::optional<uint32_t> word(Memory& memory, uint32_t address);
    uint32_t open(uint32_t param, Memory& memory);
    uint32_t close(uint32_t param, Memory& memory);
    uint32_t write(uint32_t param, Memory& memory);
    uint32_t read(uint32_t param, Memory& memory);
    uint32_t write0(uint32_t param, Memory& memory);
    uint32_t read_char();
    uint32_t is_tty(uint32_t param, Memory& memory);
    uint32_t seek(uint32_t param, Memory& memory);
    uint32_t flen(uint32_t param, Memory& memory);
    uint32_t command_line(uint32_t param, Memory& memory);
    uint32_t heap_info(uint32_t param, Memory& memory);
    uint32_t elapsed(uint32_t param, Memory& memory);
    Result exit(uint32_t reason, uint32_t subcode);
    Handle* handle(uint32_t number);
    // The block of SYS_WRITE and SYS_READ: an open handle, the buffer's
    // address and its length. Empty, the error set, where a word of it
    // cannot be read or the handle is not open.
    struct Transfer {
        Handle* handle;
        uint32_t at, length;
    };
    std::optional<Transfer> transfer(uint32_t param, Memory& memory);
    uint32_t add_handle(Handle h);

    Config config_;
    Host host_;
    int root_fd_ = -1;
    std::map<uint32_t, Handle> handles_;  // by the number the firmware holds
    uint32_t errno_ = 0;
    std::set<uint32_t> unserved_said_;  // calls not served, said once each
};

}  // namespace vboard::semihost
