/*
 * Turns a firmware file on disk into an ElfImage. load_image peeks at the first four bytes, then
 * hands the path to a loader that opens the file afresh. The HEX and raw binary loaders read the
 * whole file under a size limit. HEX text is then parsed line by line into one buffer for flash
 * and one for RAM, while a map of the ranges given so far catches overlaps and at the end decides
 * which bytes become segments. Errors in the file leave through fail as ImageError.
 */
#include "image/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "bus/MemoryMap.h"
#include "text/Text.h"

namespace vboard {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw ImageError(path + ": " + what);
}

std::string hex8(uint64_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

std::string hex4(uint32_t v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v & 0xFFFFu);
    return text;
}

// Owns one open descriptor from construction to destruction. Copying is deleted because two owners
// would close the same descriptor twice. A constructor that throws never runs the destructor, so a
// failed open closes nothing.
class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            fail(path, std::string("cannot open the image: ") + std::strerror(errno));
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `limit` bytes from where the file stands; nothing when it
    // cannot be read at all (a directory).
    std::optional<std::vector<char>> read(size_t limit)
    {
        // The buffer starts at 64 KiB at most and doubles up to the limit, so a small file does
        // not cost the full limit in memory. A limit of 4 allocates just 4 bytes.
        std::vector<char> bytes(std::min<size_t>(limit, 1 << 16));
        size_t got = 0;
        while (got < limit) {
            if (got == bytes.size())
                bytes.resize(std::min(limit, bytes.size() * 2));
            const ssize_t n = ::read(fd_, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error_ = errno;
                return std::nullopt;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    int error() const { return error_; }

    // The whole file, refused when it is larger than `limit`: a regular
    // file before a byte is read, anything else (a pipe, a device) once it
    // has given one byte more.
    std::vector<char> read_all(const std::string& path, uint64_t limit, const std::string& too_large)
    {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            fail(path, std::string("cannot read the image: ") + std::strerror(errno));
        if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit)
            fail(path, too_large + ": " + std::to_string(st.st_size) + " bytes, more than " +
                           std::to_string(limit));
        // One byte above the limit is asked for, so that a file of exactly the limit passes and a
        // longer one shows itself by the extra byte. A pipe has no size to check beforehand.
        auto bytes = read(static_cast<size_t>(limit) + 1);
        if (!bytes)
            fail(path, std::string("cannot read the image: ") + std::strerror(error_));
        if (bytes->size() > limit)
            fail(path, too_large + ": more than " + std::to_string(limit) + " bytes");
        // The move is spelled out because *bytes is not a plain local name, and returning it as it
        // stands would copy the buffer.
        return std::move(*bytes);
    }

private:
    int fd_;
    int error_ = 0;
};

bool ends_with_any(const std::string& path, std::initializer_list<std::string_view> suffixes)
{
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&lower](std::string_view s) { return lower.ends_with(s); });
}

bool is_hex_name(const std::string& path)
{
    return ends_with_any(path, {".hex", ".ihex", ".ihx"});
}

bool is_binary_name(const std::string& path)
{
    return ends_with_any(path, {".bin"});
}

// Where the bytes of one memory go while the records arrive.
struct Memory {
    uint32_t base;
    std::vector<uint8_t> bytes;
};

}  // namespace

ElfImage parse_intel_hex(std::string_view text, const std::string& path)
{
    // Both buffers start as zeros and cover the whole memory. Only ranges recorded in given are
    // copied out at the end, so a gap between records does not become zeros in a segment.
    Memory memories[] = {{kFlashBase, std::vector<uint8_t>(kFlashSize)},
                         {kRamBase, std::vector<uint8_t>(kRamSize)}};
    // The data records so far: [first, end) and the line of each, by first
    // address.
    struct Given {
        uint32_t end;
        size_t line;
    };
    std::map<uint32_t, Given> given;

    // Kept in 64 bits so that the end of a range cannot wrap: base 0xFFFF0000 with offset 0xFFFF
    // and one byte ends at 0x100000000, which 32 bits would turn into 0.
    uint64_t base = 0;  // from the latest extended address record
    bool ended = false;
    size_t line_number = 0;
    std::vector<uint8_t> record;
    for (size_t at = 0; at < text.size();) {
        const size_t eol = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        ++line_number;
        const auto bad = [&](const std::string& what) {
            fail(path, "line " + std::to_string(line_number) + ": " + what);
        };
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (ended)
            bad("a record after the end-of-file record");
        if (line.front() != ':')
            bad("not a record: '" + shown(line.substr(0, 16)) + "' does not start with ':'");
        line.remove_prefix(1);
        for (const char c : line)
            if (hex_digit(c) < 0)
                bad("'" + shown(std::string_view(&c, 1)) + "' is not a hex digit");
        if (line.size() % 2 != 0)
            bad("an odd number of hex digits (" + std::to_string(line.size()) + ")");
        record.clear();
        for (size_t i = 0; i < line.size(); i += 2)
            record.push_back(static_cast<uint8_t>(hex_digit(line[i]) << 4 | hex_digit(line[i + 1])));
        // Checked before record[0] is read: a line of just ':' leaves the record empty.
        if (record.size() < 5)
            bad("a record of " + std::to_string(record.size()) +
                " bytes; the shortest holds 5 (count, address, type, checksum)");
        const size_t count = record[0];
        if (record.size() != count + 5)
            bad("the record's count says " + std::to_string(count) + " data bytes, it holds " +
                std::to_string(record.size() - 5));
        uint8_t sum = 0;
        for (const uint8_t b : record)
            sum = static_cast<uint8_t>(sum + b);
        // The checksum makes all bytes of a record add up to 0 modulo 256: 00 00 00 01 FF adds to
        // 0x100. With FE as the last byte the sum is 0xFF, and 0xFE - 0xFF gives the needed 0xFF
        // for the message.
        if (sum != 0) {
            char what[96];
            std::snprintf(what, sizeof what, "checksum 0x%02X, where the record's bytes need 0x%02X",
                          record.back(), static_cast<uint8_t>(record.back() - sum));
            bad(what);
        }
        const uint32_t offset = uint32_t{record[1]} << 8 | record[2];
        const uint8_t type = record[3];
        const uint8_t* data = record.data() + 4;
        const auto need = [&](size_t n, const char* what) {
            if (count != n)
                bad(std::string(what) + " record holds " + std::to_string(n) + " bytes, not " +
                    std::to_string(count));
        };
        switch (type) {
        case 0x00: {
            // An empty range has no place in the map: the overlap test and the runs count on each
            // entry holding at least one byte.
            if (count == 0)
                break;
            // The address field counts within a block of 64 KiB: a record
            // that runs past the block's end would wrap to its start.
            if (offset + count > 0x10000)
                bad("data at offset " + hex4(offset) + " runs " +
                    std::to_string(offset + count - 0x10000) + " bytes past the end of its 64 KiB block");
            const uint64_t first = base + offset;
            const uint64_t end = first + count;
            Memory* memory = nullptr;
            for (Memory& m : memories)
                if (first >= m.base && end <= m.base + uint64_t{m.bytes.size()})
                    memory = &m;
            if (!memory)
                bad("data at " + hex8(first) + " to " + hex8(end - 1) + " lies outside flash and RAM");
            // The record that starts after `first`, and the one before it.
            const auto next = given.upper_bound(static_cast<uint32_t>(first));
            // The ranges in given never overlap, so only these two neighbours need a look. With
            // 0x100 to 0x110 given, data from 0x108 to 0x118 finds that range as the one before,
            // and 0x108 < 0x110 reports it. A side with no neighbour holds end() and is skipped.
            const auto before = next == given.begin() ? given.end() : std::prev(next);
            for (const auto other : {before, next})
                if (other != given.end() && other->first < end && first < other->second.end)
                    bad("data at " + hex8(first) + " to " + hex8(end - 1) +
                        " overlaps the data of line " + std::to_string(other->second.line));
            std::copy(data, data + count, memory->bytes.begin() + static_cast<ptrdiff_t>(first - memory->base));
            given.emplace(static_cast<uint32_t>(first), Given{static_cast<uint32_t>(end), line_number});
            break;
        }
        case 0x01:
            need(0, "an end-of-file");
            ended = true;
            break;
        case 0x02:
            need(2, "an extended segment address");
            // The field counts in units of 16 bytes: 0x1000 gives base 0x10000. Each address
            // record replaces the whole base, so the two kinds do not add up.
            base = (uint64_t{data[0]} << 8 | data[1]) << 4;
            break;
        case 0x04:
            need(2, "an extended linear address");
            base = (uint64_t{data[0]} << 8 | data[1]) << 16;
            break;
        case 0x03:
            need(4, "a start segment address");
            break;
        case 0x05:
            need(4, "a start linear address");
            break;
        default: {
            char what[48];
            std::snprintf(what, sizeof what, "unknown record type 0x%02X", type);
            bad(what);
        }
        }
    }
    if (line_number == 0)
        fail(path, "an empty file, no records");
    if (!ended)
        fail(path, "no end-of-file record (type 01); the file ends at line " + std::to_string(line_number));
    if (given.empty())
        fail(path, "no data record");

    // One segment for each run of bytes given one after another: a run
    // never crosses from one memory into the other.
    std::vector<Segment> segments;
    for (auto run = given.begin(); run != given.end();) {
        const uint32_t first = run->first;
        uint32_t end = run->second.end;
        // The map is in address order, whatever the order of the lines: 0x100 to 0x110 and 0x110
        // to 0x120 join into one segment, while a record at 0x124 starts the next.
        for (++run; run != given.end() && run->first == end; ++run)
            end = run->second.end;
        for (const Memory& m : memories) {
            // The subtraction is unsigned, so an address below the base wraps to a huge value and
            // fails the same single test.
            if (first - m.base < m.bytes.size()) {
                const auto begin = m.bytes.begin() + (first - m.base);
                segments.push_back(Segment{first, {begin, begin + (end - first)}});
            }
        }
    }
    return ElfImage(path, std::move(segments));
}

ElfImage load_intel_hex(const std::string& path)
{
    File file(path);
    const std::vector<char> text = file.read_all(path, kMaxImageFileSize, "too large for an image");
    return parse_intel_hex(std::string_view(text.data(), text.size()), path);
}

ElfImage load_raw_binary(const std::string& path)
{
    File file(path);
    // The flash size as limit keeps the single segment inside flash, which the ElfImage
    // constructor expects its caller to have checked.
    const std::vector<char> bytes = file.read_all(path, kFlashSize, "too large for flash");
    if (bytes.empty())
        fail(path, "an empty raw binary: no bytes to load");
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    return ElfImage(path, {Segment{kFlashBase, {begin, begin + bytes.size()}}});
}

ElfImage load_image(const std::string& path)
{
    std::optional<std::vector<char>> head;
    {
        // The inner scope closes this descriptor before a loader opens the path. A failed read
        // leaves head without a value and the choice rests on the name, so a directory ending in
        // .hex gets its read error from the loader.
        File file(path);
        head = file.read(4);
    }
    // The literal is split because E is a hex digit and would otherwise be taken into the escape.
    // Contents are tried before names, so an ELF file named .bin still loads as ELF.
    if (head && head->size() == 4 && std::memcmp(head->data(), "\x7F" "ELF", 4) == 0)
        return ElfImage::load(path);
    if ((head && !head->empty() && head->front() == ':') || is_hex_name(path))
        return load_intel_hex(path);
    if (is_binary_name(path))
        return load_raw_binary(path);
    fail(path, "not an ELF file, nor Intel HEX (a raw binary loads from a name that ends in .bin)");
}

}  // namespace vboard
