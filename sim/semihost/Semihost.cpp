/*
 * Serves the firmware's semihosting calls. call() picks a method by operation number; the method
 * reads its arguments out of the firmware's memory, mostly through word(), does the work on the
 * host, and its value goes back in r0. Files, the console and the features text are all entries of
 * handles_, so open() has to come before a call that takes a handle, and the handle's kind then
 * decides where the bytes go. Failures pass through fail(), which keeps the error in errno_ for
 * SYS_ERRNO. The exit calls stop nothing themselves: they return a status for the caller to act
 * on.
 */
#include "semihost/Semihost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "semihost/Beneath.h"
#include "text/Text.h"

namespace vboard::semihost {

namespace {

constexpr uint32_t kFailed = ~0u;  // -1 in r0

// What ":semihosting-features" holds: the magic "SHFB", then a byte of
// feature bits: SYS_EXIT_EXTENDED is served (bit 0), and ":tt" opened for
// appending is standard error, apart from standard output (bit 1).
constexpr std::array<uint8_t, 5> kFeatures = {'S', 'H', 'F', 'B', 0x03};
constexpr std::string_view kConsoleName = ":tt";
constexpr std::string_view kFeaturesName = ":semihosting-features";

// SYS_OPEN's modes, as fopen() spells them: r, rb, r+, r+b, then w and a
// the same way.
constexpr uint32_t kModes = 12;
// The bits above the lowest two choose r, w or a, bit 1 is the '+', and bit 0 (the 'b') makes no
// difference here. Mode 6, "w+", gives 6 >> 2 = 1 with update set: O_RDWR | O_CREAT | O_TRUNC.
// open() has refused modes from kModes up, so the default case is "a" alone.
int open_flags(uint32_t mode)
{
    const bool update = (mode & 2) != 0;
    switch (mode >> 2) {
    case 0: return update ? O_RDWR : O_RDONLY;
    case 1: return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    default: return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    }
}

// The host's errno as the firmware's C library numbers it: the two agree
// up to ERANGE (34); beyond it, the few a file call can give.
uint32_t to_target(int error)
{
    if (error > 0 && error <= 34)
        return static_cast<uint32_t>(error);
    switch (error) {
    case ENAMETOOLONG: return target_errno::kNameTooLong;
    case ENOSYS: return target_errno::kNoSys;
    }
    return target_errno::kIo;
}

// A reason of SYS_EXIT as words.
std::string reason_text(uint32_t reason)
{
    static constexpr std::pair<uint32_t, const char*> kReasons[] = {
        {0x20000, "branch through zero"}, {0x20001, "undefined instruction"},
        {0x20002, "software interrupt"},  {0x20003, "prefetch abort"},
        {0x20004, "data abort"},          {0x20005, "address exception"},
        {0x20006, "IRQ"},                 {0x20007, "FIQ"},
        {0x20020, "breakpoint"},          {0x20021, "watchpoint"},
        {0x20022, "step complete"},       {0x20023, "run-time error"},
        {0x20024, "internal error"},      {0x20025, "user interruption"},
        {0x20027, "stack overflow"},      {0x20028, "division by zero"},
        {0x20029, "OS-specific"},
    };
    // 0x20026 has no entry because exit() takes it as the normal end before it asks for words. A
    // reason that is not in the table still reaches the user as its number.
    for (const auto& [code, text] : kReasons)
        if (code == reason)
            return std::string(text) + " (reason " + hex32(reason) + ")";
    return "reason " + hex32(reason);
}

}  // namespace

// With 0x5000 bytes of RAM from 0x20000000 and an image ending at 0x20001000, the stack runs from
// 0x20005000 down to 0x20004800 and the heap from 0x20001000 up to 0x20004800. If the image ends
// at 0x20004C00, both limits are 0x20004C00: no heap, and 1024 bytes of stack.
void Config::lay_out_ram(uint32_t ram_end, uint32_t ram_base, uint32_t ram_size)
{
    stack_base = ram_base + ram_size;
    // An image end outside RAM is moved to the nearer edge. std::clamp needs its bounds in order,
    // so ram_base + ram_size must not wrap past 32 bits.
    heap_base = std::clamp(ram_end, ram_base, stack_base);
    // min() keeps the limit inside a RAM smaller than kStackSize; max() keeps the stack from
    // reaching down into the image.
    stack_limit = std::max(heap_base, stack_base - std::min(kStackSize, ram_size));
    heap_limit = stack_limit;
}

Semihost::Semihost(Config config, Host host) : config_(std::move(config)), host_(std::move(host))
{
    if (config_.root) {
        // O_PATH is enough, as the descriptor only serves as the starting point for
        // open_beneath(). If this throws, the destructor does not run, but no descriptor is held
        // yet either.
        root_fd_ = ::open(config_.root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0)
            throw std::runtime_error("--semihosting-root: cannot open the directory '" + shown(*config_.root) +
                                     "': " + std::strerror(errno));
    }
}

Semihost::~Semihost()
{
    // Only File handles own a descriptor; the other kinds leave fd at -1.
    for (auto& [number, h] : handles_)
        if (h.kind == Kind::File)
            ::close(h.fd);
    if (root_fd_ >= 0)
        ::close(root_fd_);
}

// Also names operations that call() does not serve, such as SYS_REMOVE, because the line it says
// about them uses the name.
std::string_view Semihost::op_name(uint32_t op)
{
    switch (op) {
    case kSysOpen: return "SYS_OPEN";
    case kSysClose: return "SYS_CLOSE";
    case kSysWriteC: return "SYS_WRITEC";
    case kSysWrite0: return "SYS_WRITE0";
    case kSysWrite: return "SYS_WRITE";
    case kSysRead: return "SYS_READ";
    case kSysReadC: return "SYS_READC";
    case kSysIsError: return "SYS_ISERROR";
    case kSysIsTty: return "SYS_ISTTY";
    case kSysSeek: return "SYS_SEEK";
    case kSysFlen: return "SYS_FLEN";
    case kSysTmpnam: return "SYS_TMPNAM";
    case kSysRemove: return "SYS_REMOVE";
    case kSysRename: return "SYS_RENAME";
    case kSysClock: return "SYS_CLOCK";
    case kSysTime: return "SYS_TIME";
    case kSysSystem: return "SYS_SYSTEM";
    case kSysErrno: return "SYS_ERRNO";
    case kSysGetCmdline: return "SYS_GET_CMDLINE";
    case kSysHeapInfo: return "SYS_HEAPINFO";
    case kSysExit: return "SYS_EXIT";
    case kSysExitExtended: return "SYS_EXIT_EXTENDED";
    case kSysElapsed: return "SYS_ELAPSED";
    case kSysTickFreq: return "SYS_TICKFREQ";
    }
    return {};
}

Semihost::Result Semihost::call(uint32_t op, uint32_t param, Memory& memory)
{
    // A served operation returns from inside the switch; whatever leaves it is reported as not
    // served.
    switch (op) {
    case kSysOpen: return {open(param, memory)};
    case kSysClose: return {close(param, memory)};
    case kSysWriteC: {
        uint8_t c;
        if (memory.read(param, {&c, 1}))
            host_.out({&c, 1});
        else
            fail(target_errno::kFault);
        return {};
    }
    // The result is dropped, as for SYS_WRITEC: r0 is 0 in either case, and a bad address shows
    // only in errno_.
    case kSysWrite0: write0(param, memory); return {};
    case kSysWrite: return {write(param, memory)};
    case kSysRead: return {read(param, memory)};
    case kSysReadC: return {read_char()};
    case kSysIsError: {
        const auto value = word(memory, param);
        // Tests the sign bit: 0xFFFFFFFF gives 1, while 0 or 5 gives 0. A word that cannot be read
        // gives -1 instead.
        return {value ? uint32_t{static_cast<int32_t>(*value) < 0} : kFailed};
    }
    case kSysIsTty: return {is_tty(param, memory)};
    case kSysSeek: return {seek(param, memory)};
    case kSysFlen: return {flen(param, memory)};
    case kSysClock:
        // Hundredths of a second: at 1000000 ticks a second the divisor is 10000, so 2500000 ticks
        // give 250. max() keeps the divisor from being 0 at a rate below 100.
        return {static_cast<uint32_t>(host_.ticks() / std::max<uint64_t>(host_.ticks_per_second / 100, 1))};
    case kSysTime: return {static_cast<uint32_t>(host_.wall_seconds())};
    // A later success does not clear it, so this is the error of the last call that failed.
    case kSysErrno: return {errno_};
    case kSysGetCmdline: return {command_line(param, memory)};
    case kSysHeapInfo: return {heap_info(param, memory)};
    // Here r1 is the reason itself, whereas the extended call below reads the reason and the
    // subcode from a block in memory.
    case kSysExit: return exit(param, 0);
    case kSysExitExtended: {
        const auto reason = word(memory, param), subcode = word(memory, param + 4);
        if (!reason || !subcode)
            return {kFailed};
        return exit(*reason, *subcode);
    }
    case kSysElapsed: return {elapsed(param, memory)};
    case kSysTickFreq: return {static_cast<uint32_t>(host_.ticks_per_second)};
    }
    // Said once for each operation, for the first few dozen of them: a
    // firmware that tries every number gets no more lines than that.
    if (unserved_said_.size() < 32 && unserved_said_.insert(op).second) {
        const std::string_view name = op_name(op);
        host_.say("semihosting: call " + hex32(op) + (name.empty() ? " is unknown" : " (" + std::string(name) + ") is not served") +
                  "; it returns -1");
    }
    return {fail(target_errno::kNoSys)};
}

uint32_t Semihost::fail(uint32_t error)
{
    errno_ = error;
    return kFailed;
}

// Puts the word together byte by byte, lowest first, so neither the host's byte order nor the
// address's alignment matters: 78 56 34 12 gives 0x12345678. When it is empty the error is already
// set, and callers just return kFailed.
std::optional<uint32_t> Semihost::word(Memory& memory, uint32_t address)
{
    uint8_t b[4];
    if (!memory.read(address, b)) {
        fail(target_errno::kFault);
        return std::nullopt;
    }
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::optional<Semihost::Transfer> Semihost::transfer(uint32_t param, Memory& memory)
{
    const auto number = word(memory, param), at = word(memory, param + 4), length = word(memory, param + 8);
    if (!number || !at || !length)
        return std::nullopt;
    Handle* h = handle(*number);
    if (!h)
        return std::nullopt;
    return Transfer{h, *at, *length};
}

// The pointer leads into handles_. A std::map keeps its elements in place, so it holds until
// close() erases that entry.
Semihost::Handle* Semihost::handle(uint32_t number)
{
    const auto h = handles_.find(number);
    if (h == handles_.end()) {
        fail(target_errno::kBadF);
        return nullptr;
    }
    return &h->second;
}

uint32_t Semihost::add_handle(Handle h)
{
    // The lowest number free, from 1: some libraries take 0 for a failure.
    uint32_t number = 1;
    // Relies on the map giving its keys in ascending order: with 1, 2 and 4 taken, the count
    // reaches 3, meets 4 and stops, so 3 is given.
    for (const auto& [taken, held] : handles_) {
        if (taken != number)
            break;
        ++number;
    }
    handles_.emplace(number, h);
    return number;
}

uint32_t Semihost::open(uint32_t param, Memory& memory)
{
    const auto name_at = word(memory, param), mode = word(memory, param + 4), length = word(memory, param + 8);
    if (!name_at || !mode || !length)
        return kFailed;
    if (*mode >= kModes)
        return fail(target_errno::kInval);
    // Checked before the string is made, so that the firmware's length does not decide how much
    // the host allocates.
    if (*length > kMaxPathLength)
        return fail(target_errno::kNameTooLong);
    std::string name(*length, '\0');
    if (!memory.read(*name_at, {reinterpret_cast<uint8_t*>(name.data()), name.size()}))
        return fail(target_errno::kFault);
    // Must come before the host file is opened: a "w" mode would already have emptied the file by
    // the time the open was refused.
    if (handles_.size() >= kMaxOpenFiles)
        return fail(target_errno::kMFile);
    if (name == kConsoleName) {
        // The same split as in open_flags(): mode 4 ("w") picks index 1, standard output, and mode
        // 8 ("a") index 2, standard error.
        const Kind kinds[] = {Kind::Stdin, Kind::Stdout, Kind::Stderr};
        return add_handle({kinds[*mode >> 2]});
    }
    if (name == kFeaturesName) {
        if (*mode >> 2 != 0)
            return fail(target_errno::kAcces);
        return add_handle({Kind::Features});
    }
    const auto refuse = [&](uint32_t error, const std::string& why) {
        host_.say("semihosting: open of '" + shown(name) + "' refused: " + why);
        return fail(error);
    };
    if (root_fd_ < 0)
        return refuse(target_errno::kAcces, "no --semihosting-root gives host files");
    // Without waiting: a FIFO would hold the board until a writer came.
    const int fd = open_beneath(root_fd_, name, open_flags(*mode) | O_NONBLOCK, 0666);
    if (fd < 0) {
        // Kept at once, because the calls that build and say the message may change errno.
        const int error = errno;
        if (error == EACCES)
            return refuse(target_errno::kAcces, "not a plain path below --semihosting-root (no '..', no leading '/', no "
                                                "symbolic link)");
        return refuse(to_target(error), std::strerror(error));
    }
    struct stat st {};
    // Asked of the open descriptor and not of the name, so the answer is about the very file that
    // will be used. A directory opened for reading gets this far and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(target_errno::kAcces, "not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here the handle owns the descriptor, which is closed by close() or by the destructor.
    return add_handle({Kind::File, fd});
}

uint32_t Semihost::close(uint32_t param, Memory& memory)
{
    const auto number = word(memory, param);
    if (!number)
        return kFailed;
    Handle* h = handle(*number);
    if (!h)
        return kFailed;
    // Closing a console handle only frees its number; the host's own streams stay open. The
    // descriptor goes first, since h is no longer valid after the erase.
    if (h->kind == Kind::File)
        ::close(h->fd);
    handles_.erase(*number);
    return 0;
}

// Returns the number of bytes not written, so 0 means that all went out.
uint32_t Semihost::write(uint32_t param, Memory& memory)
{
    const auto block = transfer(param, memory);
    if (!block)
        return kFailed;
    Handle* h = block->handle;
    if (block->length > memory.largest())
        return fail(target_errno::kFault);
    std::vector<uint8_t> bytes(block->length);
    // The whole buffer is copied before anything is sent, so a bad address writes nothing at all.
    if (!memory.read(block->at, bytes))
        return fail(target_errno::kFault);
    switch (h->kind) {
    case Kind::Stdout: host_.out(bytes); return 0;
    case Kind::Stderr: host_.err(bytes); return 0;
    case Kind::Stdin:
    case Kind::Features: return fail(target_errno::kBadF);
    case Kind::File: break;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(h->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // An error is reported only if nothing was written. After 60 bytes of 100 the call
            // returns 40 instead, and errno_ is left as it was.
            if (done == 0)
                return fail(to_target(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<uint32_t>(bytes.size() - done);
}

// Returns the number of bytes not filled: 10 asked with 4 left in the file gives 6, and 10 at the
// end of the file.
uint32_t Semihost::read(uint32_t param, Memory& memory)
{
    const auto block = transfer(param, memory);
    if (!block)
        return kFailed;
    Handle* h = block->handle;
    if (block->length > memory.largest() || !memory.writable(block->at, block->length))
        return fail(target_errno::kFault);
    std::vector<uint8_t> bytes(block->length);
    size_t got = 0;
    switch (h->kind) {
    case Kind::Stdout:
    case Kind::Stderr: return fail(target_errno::kBadF);
    case Kind::Stdin:
        // A request for no bytes must not wait for input.
        got = bytes.empty() ? 0 : host_.in(bytes);
        break;
    case Kind::Features:
        // seek() keeps pos within the size, so the subtraction cannot wrap. From pos 4, a request
        // for 10 bytes gets 1.
        got = std::min<size_t>(bytes.size(), kFeatures.size() - h->pos);
        std::copy_n(kFeatures.begin() + h->pos, got, bytes.begin());
        h->pos += static_cast<uint32_t>(got);
        break;
    case Kind::File:
        while (got < bytes.size()) {
            const ssize_t n = ::read(h->fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (got == 0)
                    return fail(to_target(errno));
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        break;
    }
    // The result needs no check: writable() has agreed to the full length, and got is no more than
    // that.
    memory.write(block->at, {bytes.data(), got});
    return static_cast<uint32_t>(bytes.size() - got);
}

uint32_t Semihost::write0(uint32_t param, Memory& memory)
{
    // Up to the NUL, which must come before the memory ends.
    std::vector<uint8_t> text;
    // Reads one byte at a time because the length is unknown, and a larger read running past the
    // end of memory would fail as a whole. The text goes out only once the NUL is found.
    for (uint32_t at = param;; ++at) {
        uint8_t c;
        if (text.size() >= memory.largest() || !memory.read(at, {&c, 1}))
            return fail(target_errno::kFault);
        if (c == 0)
            break;
        text.push_back(c);
    }
    host_.out(text);
    return 0;
}

uint32_t Semihost::read_char()
{
    uint8_t c;
    if (host_.in({&c, 1}) == 0)
        return fail(target_errno::kIo);
    return c;
}

uint32_t Semihost::is_tty(uint32_t param, Memory& memory)
{
    const auto number = word(memory, param);
    Handle* h = number ? handle(*number) : nullptr;
    if (!h)
        return kFailed;
    // Goes by the kind alone; whether the host's stream is really a terminal is not asked.
    return h->kind == Kind::Stdin || h->kind == Kind::Stdout || h->kind == Kind::Stderr;
}

uint32_t Semihost::seek(uint32_t param, Memory& memory)
{
    const auto number = word(memory, param), position = word(memory, param + 4);
    if (!number || !position)
        return kFailed;
    Handle* h = handle(*number);
    if (!h)
        return kFailed;
    switch (h->kind) {
    case Kind::Features:
        // The position just past the last byte is allowed: the next read there gets nothing.
        if (*position > kFeatures.size())
            return fail(target_errno::kInval);
        h->pos = *position;
        return 0;
    case Kind::File:
        if (::lseek(h->fd, static_cast<off_t>(*position), SEEK_SET) < 0)
            return fail(to_target(errno));
        return 0;
    default:
        return fail(target_errno::kSPipe);
    }
}

uint32_t Semihost::flen(uint32_t param, Memory& memory)
{
    const auto number = word(memory, param);
    Handle* h = number ? handle(*number) : nullptr;
    if (!h)
        return kFailed;
    switch (h->kind) {
    case Kind::Features: return kFeatures.size();
    case Kind::File: {
        struct stat st {};
        if (::fstat(h->fd, &st) != 0)
            return fail(to_target(errno));
        // A larger size would have the top bit set, and SYS_ISERROR would take it for a failure.
        if (st.st_size > std::numeric_limits<int32_t>::max())
            return fail(target_errno::kIo);  // no length r0 can give
        return static_cast<uint32_t>(st.st_size);
    }
    default:
        return fail(target_errno::kSPipe);
    }
}

// The second word of the block is both input and output: the buffer's size comes in, the text's
// length without the NUL goes back. A text of 6 characters needs a size of at least 7 and gives 6.
uint32_t Semihost::command_line(uint32_t param, Memory& memory)
{
    const auto at = word(memory, param), size = word(memory, param + 4);
    if (!at || !size)
        return kFailed;
    const std::string& text = config_.command_line;
    // The text and its NUL must fit the firmware's buffer.
    if (text.size() >= *size)
        return fail(target_errno::kInval);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    const uint32_t length = static_cast<uint32_t>(text.size());
    const uint8_t length_bytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                     static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    // Both places are checked before either is written, so a failure leaves the firmware's memory
    // unchanged.
    if (!memory.writable(*at, static_cast<uint32_t>(bytes.size())) || !memory.writable(param + 4, 4))
        return fail(target_errno::kFault);
    memory.write(*at, bytes);
    memory.write(param + 4, length_bytes);
    return 0;
}

uint32_t Semihost::heap_info(uint32_t param, Memory& memory)
{
    // r1 holds the address of a word that points to the block.
    const auto block = word(memory, param);
    if (!block)
        return kFailed;
    uint8_t bytes[16];
    const uint32_t words[4] = {config_.heap_base, config_.heap_limit, config_.stack_base, config_.stack_limit};
    // Lowest byte first in each word: byte 5 is words[1] >> 8.
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    if (!memory.write(*block, bytes))
        return fail(target_errno::kFault);
    return 0;
}

uint32_t Semihost::elapsed(uint32_t param, Memory& memory)
{
    const uint64_t ticks = host_.ticks();
    uint8_t bytes[8];
    // Unlike heap_info(), r1 is the address of the block itself; the low word of the 64-bit count
    // comes first.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(ticks >> (8 * i));
    if (!memory.write(param, bytes))
        return fail(target_errno::kFault);
    return 0;
}

Semihost::Result Semihost::exit(uint32_t reason, uint32_t subcode)
{
    // Only a normal end uses the subcode, cut to the 8 bits of a host exit status: 0x102 gives 2.
    // Any other reason gives the fixed status and its words.
    if (reason == kApplicationExit)
        return {0, static_cast<int>(subcode & 0xFF), ""};
    return {0, kAbnormalExitStatus, reason_text(reason)};
}

}  // namespace vboard::semihost
