// libFuzzer target: the image loader on arbitrary bytes. Anything may be
// refused with an ImageError; nothing may crash, read outside the file, or
// come back loaded yet outside the chip's memory or with segments overlapping.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus/MemoryMap.h"
#include "image/ElfImage.h"

namespace {

bool inside(uint32_t base, uint32_t size, const vboard::Segment& s)
{
    return s.load_address >= base && s.bytes.size() <= size &&
           s.load_address - base <= size - s.bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader takes a path: give it one to a file that lives in memory.
    static const int fd = memfd_create("image", 0);
    if (fd < 0)
        std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        const vboard::ElfImage image = vboard::ElfImage::load(path);
        if (image.segments().empty())
            std::abort();
        for (const vboard::Segment& s : image.segments())
            if (!inside(vboard::kFlashBase, vboard::kFlashSize, s) &&
                !inside(vboard::kRamBase, vboard::kRamSize, s))
                std::abort();
        // Nor two segments loaded on one address.
        const auto& segments = image.segments();
        for (size_t i = 0; i < segments.size(); ++i)
            for (size_t k = 0; k < i; ++k)
                if (segments[i].load_address < segments[k].load_address + segments[k].bytes.size() &&
                    segments[k].load_address < segments[i].load_address + segments[i].bytes.size())
                    std::abort();
        for (const vboard::Symbol& s : image.symbols())
            if (s.size != 0 && image.symbol_at(s.function ? s.value & ~1u : s.value) == nullptr)
                std::abort();
    } catch (const vboard::ImageError& e) {
        const std::string what = e.what();
        if (what.find('\n') != std::string::npos || !what.starts_with(path + ": "))
            std::abort();
    }
    return 0;
}
