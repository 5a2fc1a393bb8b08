// libFuzzer target: the Intel HEX parser on arbitrary text. Anything may be
// refused with an ImageError of one line; what loads lies in flash or RAM,
// in runs apart from each other, and written out again as records of its
// own it loads the same.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bus/MemoryMap.h"
#include "image/ImageFile.h"

namespace {

bool inside(uint32_t base, uint32_t size, const vboard::Segment& s)
{
    return s.load_address >= base && s.bytes.size() <= size &&
           s.load_address - base <= size - s.bytes.size();
}

// The segments as HEX records: an extended linear address record for
// each, then data records of up to 16 bytes that stay in its 64 KiB block.
std::string to_hex(const std::vector<vboard::Segment>& segments)
{
    std::string text;
    const auto record = [&text](uint8_t type, uint32_t offset, const uint8_t* data, size_t count) {
        std::string digits;
        uint8_t sum = 0;
        const auto put = [&](uint8_t b) {
            static const char kDigits[] = "0123456789ABCDEF";
            digits += kDigits[b >> 4];
            digits += kDigits[b & 0xF];
            sum = static_cast<uint8_t>(sum + b);
        };
        put(static_cast<uint8_t>(count));
        put(static_cast<uint8_t>(offset >> 8));
        put(static_cast<uint8_t>(offset));
        put(type);
        for (size_t i = 0; i < count; ++i)
            put(data[i]);
        put(static_cast<uint8_t>(-sum));
        text += ":" + digits + "\n";
    };
    for (const vboard::Segment& s : segments) {
        for (size_t done = 0; done < s.bytes.size();) {
            const uint32_t at = s.load_address + static_cast<uint32_t>(done);
            const uint8_t upper[] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)};
            record(4, 0, upper, 2);
            const size_t block_left = 0x10000 - (at & 0xFFFF);
            const size_t n = std::min({s.bytes.size() - done, block_left, size_t{16}});
            record(0, at & 0xFFFF, s.bytes.data() + done, n);
            done += n;
        }
    }
    record(1, 0, nullptr, 0);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = "fuzz.hex";
    try {
        const vboard::ElfImage image = vboard::parse_intel_hex(text, path);
        const auto& segments = image.segments();
        if (segments.empty() || !image.symbols().empty())
            std::abort();
        for (size_t i = 0; i < segments.size(); ++i) {
            const vboard::Segment& s = segments[i];
            if (s.bytes.empty() || (!inside(vboard::kFlashBase, vboard::kFlashSize, s) &&
                                    !inside(vboard::kRamBase, vboard::kRamSize, s)))
                std::abort();
            // In address order, apart: runs that touch are one segment.
            if (i > 0 && segments[i - 1].load_address + segments[i - 1].bytes.size() >= s.load_address)
                std::abort();
        }
        const vboard::ElfImage again = vboard::parse_intel_hex(to_hex(segments), path);
        if (again.segments().size() != segments.size())
            std::abort();
        for (size_t i = 0; i < segments.size(); ++i)
            if (again.segments()[i].load_address != segments[i].load_address ||
                again.segments()[i].bytes != segments[i].bytes)
                std::abort();
    } catch (const vboard::ImageError& e) {
        const std::string what = e.what();
        if (what.find('\n') != std::string::npos || !what.starts_with(path + ": "))
            std::abort();
    }
    return 0;
}
