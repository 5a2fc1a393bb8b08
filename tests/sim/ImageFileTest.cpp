// Images in Intel HEX and raw binary beside ELF: the shipped image's three
// files load the same bytes, each form is told by its contents (or a raw
// binary by its name), and a HEX file that is not a good image is refused
// with one line naming the line of the file and what is wrong there.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bus/MemoryMap.h"
#include "image/ImageFile.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

// Every byte an image loads, by address.
std::map<uint32_t, uint8_t> loaded(const ElfImage& image)
{
    // A map by address makes the comparison independent of how a format cuts its bytes into
    // segments. It is also sorted, so its last key is the highest address loaded.
    std::map<uint32_t, uint8_t> bytes;
    for (const Segment& s : image.segments())
        for (size_t i = 0; i < s.bytes.size(); ++i)
            bytes[s.load_address + static_cast<uint32_t>(i)] = s.bytes[i];
    return bytes;
}

std::string shipped(const char* extension)
{
    // The HEX and binary files have to lie beside the ELF file, under the same name but for the
    // extension.
    return std::filesystem::path(firmware_image().path()).replace_extension(extension).string();
}

TEST(ImageFile, TheShippedImageLoadsTheSameBytesFromItsElfHexAndBinaryFiles)
{
    const ElfImage elf = load_image(shipped(".elf"));
    const ElfImage hex = load_image(shipped(".hex"));
    const ElfImage bin = load_image(shipped(".bin"));
    // Of the three forms only ELF brings symbols, which the next test uses to tell which reader
    // took a file.
    EXPECT_FALSE(elf.symbols().empty());
    EXPECT_TRUE(hex.symbols().empty());
    EXPECT_TRUE(bin.symbols().empty());

    const std::map<uint32_t, uint8_t> want = loaded(elf);
    // Stops here on an empty image, where the comparison below would prove nothing and rbegin()
    // would have no element to give.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(loaded(hex), want);
    // The binary is flash from address 0 to the last byte loaded, the gaps
    // between sections filled.
    ASSERT_EQ(bin.segments().size(), 1u);
    EXPECT_EQ(bin.segments()[0].load_address, kFlashBase);
    // Flash starts at 0, so the size is the highest address plus one, and an address can serve
    // directly as an index below.
    EXPECT_EQ(bin.segments()[0].bytes.size(), want.rbegin()->first + 1);
    // Goes by the ELF file's bytes, so the filling in the gaps is not compared with anything.
    for (const auto& [address, byte] : want)
        ASSERT_EQ(bin.segments()[0].bytes[address], byte) << "at " << address;
}

TEST(ImageFile, EachFormIsToldByItsContentsAndABinaryByItsName)
{
    const TempDir dir;
    const std::vector<char> elf = read_file(shipped(".elf"));
    const std::vector<char> hex = read_file(shipped(".hex"));
    const std::vector<char> bin = read_file(shipped(".bin"));
    // The contents win over the name: ELF and HEX are recognised even when called .bin. Only bytes
    // that are neither fall back on the name, in capitals too. `bytes` is a reference, so the
    // three vectors above must outlive the table.
    const struct {
        std::string name;
        const std::vector<char>& bytes;
        bool symbols;
    } cases[] = {
        {"elf-named.bin", elf, true},
        {"elf-named.hex", elf, true},
        {"hex-named.txt", hex, false},
        {"hex-named.bin", hex, false},
        {"FIRMWARE.BIN", bin, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ElfImage image = load_image(dir.write(c.name, c.bytes));
        // Symbols separate ELF from the other two, and the byte at address 4 separates those: HEX
        // text taken for a raw binary would put one of its characters there in place of the
        // vector's low byte.
        EXPECT_EQ(!image.symbols().empty(), c.symbols);
        EXPECT_EQ(loaded(image).at(4), static_cast<uint8_t>(bin[4])) << "the reset vector";
    }
}

// One record, its count and checksum worked out.
std::string record(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data)
{
    // The count is a single byte, so the data may be at most 255 bytes long. The offset goes high
    // byte first.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    // The checksum is the two's complement of the sum, so that all bytes of a record add up to 0
    // modulo 256. One data byte 9 at offset 0 sums to 0x01 + 0x09 = 0x0A, which gives 0xF6 and the
    // record :0100000009F6.
    bytes.push_back(static_cast<uint8_t>(-sum));
    std::string text = ":";
    for (uint8_t b : bytes) {
        // Two digits and the terminating null that snprintf writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text + "\n";
}

std::string data(uint16_t offset, const std::vector<uint8_t>& bytes)
{
    return record(0x00, offset, bytes);
}
// Sets the upper 16 bits of the address for the data records after it: linear(0x2000) and then
// data(0x100, ...) load at 0x20000100.
std::string linear(uint16_t upper)
{
    return record(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
// Written out by hand, so that the end record does not depend on record(): count 0, offset 0 and
// type 01 sum to 1, and the checksum is 0xFF.
const std::string kEnd = ":00000001FF\n";

TEST(IntelHex, RecordsLoadWhereTheirAddressesSay)
{
    using Segments = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
    // The addresses worked out: paragraph 0x1000 times 16 plus offset 4 is 0x10004. Upper half
    // 0x0001 with offset 0xFFFC puts four bytes at 0x1FFFC to 0x1FFFF, the last of the 128 KiB of
    // flash. Segments are expected in ascending order of address, whatever the order of the
    // records, and neighbours are joined even when the later one comes first.
    const struct {
        const char* name;
        std::string text;
        Segments segments;
    } cases[] = {
        {"records next to each other are one segment, a gap starts another",
         data(0, {1, 2, 3, 4}) + data(4, {5, 6}) + data(0x10, {7}) + kEnd,
         {{0x0, {1, 2, 3, 4, 5, 6}}, {0x10, {7}}}},
        {"in any order", data(4, {5, 6}) + data(0, {1, 2, 3, 4}) + kEnd, {{0x0, {1, 2, 3, 4, 5, 6}}}},
        {"an extended linear address reaches RAM", linear(0x2000) + data(0x100, {0x11, 0x22}) + kEnd,
         {{0x20000100, {0x11, 0x22}}}},
        {"an extended segment address is a paragraph number",
         record(0x02, 0, {0x10, 0x00}) + data(4, {0x33}) + kEnd, {{0x10004, {0x33}}}},
        {"flash and RAM, each to its last byte",
         linear(0x0001) + data(0xFFFC, {1, 2, 3, 4}) + linear(0x2000) + data(0x1FFF, {5}) + kEnd,
         {{0x1FFFC, {1, 2, 3, 4}}, {0x20001FFF, {5}}}},
        {"start addresses and empty data records load nothing",
         record(0x05, 0, {0, 0, 1, 0x01}) + record(0x03, 0, {0, 0, 0, 0}) + data(8, {}) + data(0, {9}) + kEnd,
         {{0x0, {9}}}},
        {"lower-case digits, CR LF, blank lines, no newline at the end",
         ":0100000009f6\r\n\r\n\n:00000001FF", {{0x0, {9}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text is parsed from memory; the name serves only to label the image and its errors.
        const ElfImage image = parse_intel_hex(c.text, "t.hex");
        Segments got;
        for (const Segment& s : image.segments())
            got.emplace_back(s.load_address, s.bytes);
        EXPECT_EQ(got, c.segments);
        EXPECT_TRUE(image.symbols().empty());
    }
}

// `load` is a callable so that it throws inside the try here. An exception of another type is not
// caught and fails the test. `message` need only occur somewhere in the text, so a case may give
// just the part that matters to it.
void expect_refused(const std::string& path, const std::function<void()>& load, const std::string& message)
{
    try {
        load();
        // Reached only when the load returns without throwing.
        ADD_FAILURE() << "loaded";
    } catch (const ImageError& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with(path + ": ")) << what;
        EXPECT_NE(what.find(message), std::string::npos) << "want '" << message << "' in: " << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

TEST(IntelHex, EachFaultIsRefusedNamingItsLine)
{
    const std::string one = data(0, {1, 2, 3, 4});  // line 1 of most cases
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"bad checksum", one + ":0400040005060708DD\n" + kEnd,
         "line 2: checksum 0xDD, where the record's bytes need 0xDE"},
        {"no colon", one + "0400040005060708DE\n" + kEnd, "line 2: not a record: '0400040005060708' does not"},
        {"not a hex digit", one + ":04000400050607G8DE\n" + kEnd, "line 2: 'G' is not a hex digit"},
        {"a control byte", one + ":04000400\x1B" "5060708DE\n" + kEnd, "line 2: '\\x1B' is not a hex digit"},
        {"trailing blank", one + ":0400040005060708DE \n" + kEnd, "line 2: ' ' is not a hex digit"},
        {"odd number of digits", one + ":0400040005060708D\n" + kEnd, "line 2: an odd number of hex digits (17)"},
        {"count larger than the data", ":0500000001020304F1\n" + kEnd,
         "line 1: the record's count says 5 data bytes, it holds 4"},
        {"count smaller than the data", ":0300000001020304F2\n" + kEnd,
         "line 1: the record's count says 3 data bytes, it holds 4"},
        {"too short for a record", ":0000\n" + kEnd, "line 1: a record of 2 bytes; the shortest holds 5"},
        {"just a colon", ":\n" + kEnd, "line 1: a record of 0 bytes"},
        {"address overflow", data(0xFFF8, std::vector<uint8_t>(16, 0xAA)) + kEnd,
         "line 1: data at offset 0xFFF8 runs 8 bytes past the end of its 64 KiB block"},
        {"outside any memory", linear(0x3000) + one + kEnd,
         "line 2: data at 0x30000000 to 0x30000003 lies outside flash and RAM"},
        {"past the end of RAM", linear(0x2000) + data(0x1FFE, {1, 2, 3}) + kEnd,
         "line 2: data at 0x20001FFE to 0x20002000 lies outside flash and RAM"},
        {"past the end of flash", linear(0x0002) + one + kEnd,
         "line 2: data at 0x00020000 to 0x00020003 lies outside flash and RAM"},
        {"in the peripherals", linear(0x4000) + one + kEnd, "lies outside flash and RAM"},
        {"over a record before it", one + data(2, {5, 6, 7, 8}) + kEnd,
         "line 2: data at 0x00000002 to 0x00000005 overlaps the data of line 1"},
        {"under a record after it", data(4, {5, 6}) + data(0x10, {1}) + data(2, {1, 2, 3}) + kEnd,
         "line 3: data at 0x00000002 to 0x00000004 overlaps the data of line 1"},
        {"the same bytes twice", one + one + kEnd, "line 2: data at 0x00000000 to 0x00000003 overlaps the data of line 1"},
        {"the same address from another base", one + linear(0) + record(0x02, 0, {0, 0}) + data(3, {9}) + kEnd,
         "line 4: data at 0x00000003 to 0x00000003 overlaps the data of line 1"},
        {"missing end of file", one, "no end-of-file record (type 01); the file ends at line 1"},
        {"a record after the end of file", one + kEnd + one, "line 3: a record after the end-of-file record"},
        {"an end of file with data", one + ":01000001FFFF\n", "line 2: an end-of-file record holds 0 bytes, not 1"},
        {"a short extended linear address", one + record(0x04, 0, {0x20}) + kEnd,
         "line 2: an extended linear address record holds 2 bytes, not 1"},
        {"a long extended segment address", one + record(0x02, 0, {0, 0, 0}) + kEnd,
         "line 2: an extended segment address record holds 2 bytes, not 3"},
        {"a short start linear address", one + record(0x05, 0, {0, 0, 1}) + kEnd,
         "line 2: a start linear address record holds 4 bytes, not 3"},
        {"an unknown record type", one + record(0x06, 0, {1}) + kEnd, "line 2: unknown record type 0x06"},
        {"no data", kEnd, "no data record"},
        {"nothing at all", "", "an empty file, no records"},
        {"blank lines only", "\n\r\n", "no end-of-file record (type 01); the file ends at line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused("t.hex", [&] { parse_intel_hex(c.text, "t.hex"); }, c.message);
    }
}

TEST(ImageFile, FilesThatCannotBeImagesAreRefusedWithOneLine)
{
    const TempDir dir;
    // The colon makes the contents look like HEX. Growing the file by resize_file fills it up with
    // zeros, so the test needs no buffer of that size.
    const std::string huge_hex = dir.write("huge.hex", {':'});
    // One byte over the limit, the smallest size to be refused.
    std::filesystem::resize_file(huge_hex, kMaxImageFileSize + 1);
    const std::string huge_bin = dir.write("huge.bin", {});
    std::filesystem::resize_file(huge_bin, kFlashSize + 1);
    // Directories with image names, for the case where the path exists but reading it fails. The
    // message differs from that of a missing file, which cannot be opened at all.
    std::filesystem::create_directory(dir.file("directory.hex"));
    std::filesystem::create_directory(dir.file("directory.bin"));
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {huge_hex, "too large for an image: 1187841 bytes, more than 1187840"},
        {huge_bin, "too large for flash: 131073 bytes, more than 131072"},
        {dir.write("empty.bin", {}), "an empty raw binary"},
        {dir.write("empty.hex", {}), "an empty file, no records"},
        {dir.write("binary.hex", {0x00, 0x20, 0x00, 0x20}), "line 1: not a record"},
        {dir.write("notes.txt", {'h', 'i', '\n'}), "not an ELF file, nor Intel HEX"},
        {dir.write("short.elf", {0x7F, 'E', 'L'}), "not an ELF file, nor Intel HEX"},
        {dir.file("directory.hex"), "cannot read the image: Is a directory"},
        {dir.file("directory.bin"), "cannot read the image: Is a directory"},
        {dir.file("missing.hex"), "cannot open the image: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_refused(c.path, [&] { load_image(c.path); }, c.message);
    }
}

}  // namespace
}  // namespace vboard::test
