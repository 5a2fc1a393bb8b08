#include "support/Firmware.h"

#include <map>

namespace vboard::test {

const ElfImage& firmware_test_image()
{
    static const ElfImage image = ElfImage::load(FIRMWARE_TEST_ELF);
    return image;
}

const ElfImage& firmware_image()
{
    static const ElfImage image = ElfImage::load(FIRMWARE_ELF);
    return image;
}

const ElfImage& test_image(const std::string& name)
{
    static std::map<std::string, ElfImage> images;
    auto it = images.find(name);
    if (it == images.end())
        it = images.emplace(name, ElfImage::load(FIRMWARE_DIR "/test-images/" + name + ".elf")).first;
    return it->second;
}

}  // namespace vboard::test
