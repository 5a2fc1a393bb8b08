#pragma once
// A firmware image as the board's flash programmer sees it: the bytes of each
// loadable segment at its load address, and the symbol table, read with
// elfutils' libelf. Images in Intel HEX or raw binary (ImageFile.h) are
// held the same way, with no symbols.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/MemoryMap.h"

namespace vboard {

// The largest file the loader reads: all of flash and RAM, and a megabyte
// for the headers, the symbol and string tables and the padding that aligns
// segments in the file. A larger file cannot be an image for this chip.
inline constexpr uint64_t kMaxImageFileSize = kFlashSize + kRamSize + (uint64_t{1} << 20);

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t load_address;       // where the bytes go (the physical address)
    std::vector<uint8_t> bytes;  // the file's bytes only; the rest is the start-up's to fill
};

struct Symbol {
    std::string name;
    uint32_t value;  // a Thumb function's value carries bit 0
    uint32_t size;
    bool function;
};

// An address as reports show it: "0x0000021E <SpiFunction+0x12>" inside a
// symbol, "0x0000020C <SpiFunction>" at its first byte, "0x0000021E" outside
// every symbol. The name is the image's, any bytes at all: it is shown
// escaped (text/Text.h), so that the text stays one line.
std::string address_with_symbol(uint32_t address, const Symbol* enclosing);

class ElfImage {
public:
    // Throws ImageError with one line that says what is wrong with the file.
    static ElfImage load(const std::string& path);
    // An image of bytes only, no symbols, from a loader that has checked
    // the segments: each within flash or RAM, none overlapping another.
    ElfImage(std::string path, std::vector<Segment> segments)
        : path_(std::move(path)), segments_(std::move(segments))
    {
        for (const Segment& s : segments_)
            note_ram_use(s.load_address, s.bytes.size());
    }

    const std::string& path() const { return path_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // Where the image's use of RAM ends: the highest end of an allocated
    // section or a loadable segment in RAM (its data and bss), or for a HEX
    // or binary image of the bytes it loads there; nothing for an image
    // that uses no RAM.
    std::optional<uint32_t> ram_end() const { return ram_end_; }

    std::optional<uint32_t> symbol(std::string_view name) const;
    // The function or object whose bytes include the address.
    const Symbol* symbol_at(uint32_t address) const;
    // address_with_symbol() with the symbol that encloses the address.
    std::string describe(uint32_t address) const { return address_with_symbol(address, symbol_at(address)); }

private:
    ElfImage() = default;
    void note_ram_use(uint64_t address, uint64_t size)
    {
        if (size > 0 && address >= kRamBase && address - kRamBase <= kRamSize &&
            size <= kRamBase + kRamSize - address)
            ram_end_ = std::max<uint32_t>(ram_end_.value_or(kRamBase), static_cast<uint32_t>(address + size));
    }

    std::string path_;
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;
    std::optional<uint32_t> ram_end_;
};

}  // namespace vboard
