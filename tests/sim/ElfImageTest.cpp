/*
 * Checks how an ELF image is loaded, refused and queried. The tests share the firmware test image:
 * its segments and symbols are looked up, and the bytes of its file are the good copy from which
 * each bad image is made. Address formatting is tried first on hand-made symbols, then through the
 * image's own lookup.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "bus/MemoryMap.h"
#include "image/ElfImage.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

TEST(ElfImage, LoadsTheTestImageSegmentsAndSymbols)
{
    const ElfImage& image = firmware_test_image();
    ASSERT_FALSE(image.segments().empty());
    // Only the start of each segment is checked, not where it ends.
    for (const Segment& s : image.segments())
        EXPECT_TRUE(in_range(s.load_address, kFlashBase, kFlashSize) ||
                    in_range(s.load_address, kRamBase, kRamSize));

    const auto spi_tx = image.symbol("SpiTx");
    ASSERT_TRUE(spi_tx.has_value());
    EXPECT_EQ(*spi_tx & 1u, 1u) << "Thumb functions carry bit 0";
    // With bit 0 cleared, adding 2 gives an address inside the function but not at its start, so
    // the lookup has to match by range.
    const Symbol* containing = image.symbol_at((*spi_tx & ~1u) + 2);
    ASSERT_NE(containing, nullptr);
    EXPECT_EQ(containing->name, "SpiTx");
    EXPECT_FALSE(image.symbol("NoSuchFunction").has_value());
}

struct BadImage {
    const char* name;
    // Edits the copy in place and may change its length.
    std::function<void(std::vector<char>&)> spoil;
    // A part of the error text, searched for anywhere in it.
    const char* message;
};

TEST(ElfImage, RefusesBadImagesWithOneClearLine)
{
    const std::vector<char> good = read_file(firmware_test_image().path());
    // The cases below overwrite bytes up to 31 and cut the file to 40, so the good file must be
    // longer than that.
    ASSERT_GT(good.size(), 52u);
    // Offsets in the 32-bit ELF header.
    constexpr size_t kData = 5, kMachine = 18, kPhoff = 28;

    const BadImage cases[] = {
        {"text", [](auto& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
        {"class64", [](auto& b) { b[4] = 2; }, "not a 32-bit ELF file"},
        {"bigendian", [](auto& b) { b[kData] = 2; }, "not a little-endian ELF file"},
        {"x86", [](auto& b) { poke<uint16_t>(b, kMachine, 3); }, "not an ARM image"},
        {"truncated", [](auto& b) { b.resize(40); }, ""},
        {"phdrs_outside",
         [](auto& b) { poke<uint32_t>(b, kPhoff, static_cast<uint32_t>(b.size()) + 4096); },
         "program header"},
    };
    const TempDir dir;
    for (const BadImage& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        std::vector<char> bytes = good;
        c.spoil(bytes);
        const std::string path = dir.write(std::string("bad-") + c.name + ".elf", bytes);
        try {
            ElfImage::load(path);
            // Reached only when the load did not throw; the loop still goes on to the remaining
            // cases.
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path + ": "), std::string::npos) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// How reports and logs show an address: the enclosing symbol and the offset
// into it, gdb's way.
TEST(ElfImage, AddressesShowTheSymbolThatHoldsThem)
{
    // The code covers 0x20C to 0x24B: 0x21E is 0x12 into it, and 0x24B, at 0x3F, is its last byte.
    const Symbol function{"SpiFunction", 0x0000020D, 0x40, true};  // Thumb: bit 0 set
    const Symbol object{"DataBuffer", 0x20000010, 6, false};
    // Control characters in a name must come out as visible escapes, so a symbol cannot break a
    // report line.
    const Symbol odd{"a\nb\x1B", 0x100, 4, false};
    const struct {
        uint32_t address;
        const Symbol* symbol;
        const char* shown;
    } cases[] = {
        {0x0000021E, &function, "0x0000021E <SpiFunction+0x12>"},
        {0x0000020C, &function, "0x0000020C <SpiFunction>"},
        {0x0000024B, &function, "0x0000024B <SpiFunction+0x3F>"},
        {0x20000015, &object, "0x20000015 <DataBuffer+0x5>"},
        {0x20000010, &object, "0x20000010 <DataBuffer>"},
        {0x00000102, &odd, "0x00000102 <a\\x0Ab\\x1B+0x2>"},
        {0x0000021E, nullptr, "0x0000021E"},
        {0xFFFFFFFE, nullptr, "0xFFFFFFFE"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_with_symbol(c.address, c.symbol), c.shown);

    // The image finds the symbol itself.
    const ElfImage& image = firmware_test_image();
    const uint32_t spi_tx = *image.symbol("SpiTx") & ~1u;
    char want[64];
    // Built from the address looked up, so the test holds wherever the linker puts SpiTx.
    std::snprintf(want, sizeof want, "0x%08X <SpiTx+0x2>", spi_tx + 2);
    EXPECT_EQ(image.describe(spi_tx + 2), want);
    EXPECT_EQ(image.describe(0x1FFFE), "0x0001FFFE") << "beyond the image's code";
}

TEST(ElfImage, MissingFileIsAnError)
{
    EXPECT_THROW(ElfImage::load("/nonexistent/firmware.elf"), ImageError);
}

}  // namespace
}  // namespace vboard::test
