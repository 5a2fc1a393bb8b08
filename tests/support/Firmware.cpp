#include "support/Firmware.h"

namespace vboard::test {

const ElfImage& firmware_test_image()
{
    static const ElfImage image = ElfImage::load(FIRMWARE_TEST_ELF);
    return image;
}

}  // namespace vboard::test
