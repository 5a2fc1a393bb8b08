// The loader against files that are not good images: each must be refused
// with one line that names the file and the fault, and never read outside
// the file or crash (this suite runs under AddressSanitizer and UBSan).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "image/ElfImage.h"
#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

// Offsets in a 32-bit ELF file: the header, one program header, one section
// header.
constexpr size_t kType = 16, kMachine = 18, kPhoff = 28, kShoff = 32, kPhentsize = 42,
                 kPhnum = 44, kShentsize = 46, kShnum = 48, kShstrndx = 50;
// Offsets within one program header, to be added to phdr(i). kPPaddr is where a segment's bytes
// are loaded and kPVaddr where it lies when the image runs; the cases below spoil the two
// separately.
constexpr size_t kPType = 0, kPOffset = 4, kPVaddr = 8, kPPaddr = 12, kPFilesz = 16, kPMemsz = 20;
// Offsets within one section header, to be added to shdr(i).
constexpr size_t kShType = 4, kShOffset = 16, kShSize = 20, kShLink = 24, kShEntsize = 36;
constexpr uint32_t kSymtab = 2;

// An image held as bytes, which the cases damage by overwriting header fields or by changing its
// length. Nothing is bounds checked, so offsets must be worked out while the headers they depend
// on are still whole.
class Elf {
public:
    explicit Elf(std::vector<char> bytes) : b(std::move(bytes)) {}

    template <typename T>
    T get(size_t offset) const
    {
        // Copied byte by byte because a field's offset need not be aligned for T. The set() below
        // does the same for writing.
        T v;
        std::memcpy(&v, b.data() + offset, sizeof v);
        return v;
    }
    template <typename T>
    void set(size_t offset, T v)
    {
        std::memcpy(b.data() + offset, &v, sizeof v);
    }
    // Read afresh from the ELF header on each call, so a case that overwrites kPhoff can no longer
    // find its program headers through here. A header is 32 bytes, and a section header 40.
    size_t phdr(unsigned i) const { return get<uint32_t>(kPhoff) + 32 * i; }
    size_t shdr(unsigned i) const { return get<uint32_t>(kShoff) + 40 * i; }
    size_t symtab() const
    {
        for (unsigned i = 0; i < get<uint16_t>(kShnum); ++i)
            if (get<uint32_t>(shdr(i) + kShType) == kSymtab)
                return shdr(i);
        // A test image without symbols is a fault in the setup, so it ends the test instead of
        // quietly skipping the symbol table cases.
        throw std::runtime_error("the test image has no symbol table");
    }
    // The st_name of the first function symbol (16-byte entries, st_info at 12).
    size_t first_function_name() const
    {
        const size_t table = get<uint32_t>(symtab() + kShOffset);
        // The low four bits of st_info are the symbol's type, and 2 is a function. What is
        // returned is the entry's offset in the file, which is also that of st_name, its first
        // field.
        for (size_t at = table; at < table + get<uint32_t>(symtab() + kShSize); at += 16)
            if ((get<uint8_t>(at + 12) & 0xF) == 2)
                return at;
        throw std::runtime_error("the test image has no function symbol");
    }

    std::vector<char> b;
};

// One way to damage the image: the name also becomes the file's name, spoil edits a fresh copy,
// and message is a part of the error that must appear.
struct Case {
    const char* name;
    std::function<void(Elf&)> spoil;
    const char* message;
};

// The error has to begin with the path, contain the message and stay on one line. Only ImageError
// is caught, so any other exception escapes and fails the test.
void expect_refused(const std::string& path, const char* message)
{
    try {
        ElfImage::load(path);
        ADD_FAILURE() << "loaded";
    } catch (const ImageError& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.starts_with(path + ": ")) << what;
        EXPECT_NE(what.find(message), std::string::npos) << "want '" << message << "' in: " << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

TEST(ElfImageBadInput, EachFaultIsRefusedWithOneLineNamingIt)
{
    const Elf good(read_file(firmware_test_image().path()));
    // Used as an offset, this is the first byte past the end of the file, the smallest value that
    // is out of range.
    const uint32_t size = static_cast<uint32_t>(good.b.size());
    const Case cases[] = {
        // Not an image at all.
        {"empty", [](Elf& e) { e.b.clear(); }, "not an ELF file"},
        {"magic_only", [](Elf& e) { e.b.resize(4); }, "corrupt ELF header: the file is cut short"},
        {"ident_only", [](Elf& e) { e.b.resize(16); }, "corrupt ELF header: the file is cut short"},
        {"header_cut", [](Elf& e) { e.b.resize(40); }, "corrupt ELF header: the file is cut short"},
        // The wrong kind of image.
        {"relocatable", [](Elf& e) { e.set<uint16_t>(kType, 1); }, "not an executable image"},
        {"machine_none", [](Elf& e) { e.set<uint16_t>(kMachine, 0); }, "not an ARM image"},
        // Program header table.
        {"phdrs_cut", [](Elf& e) { e.b.resize(e.phdr(1) + 8); }, "program header"},
        {"phoff_wraps", [](Elf& e) { e.set<uint32_t>(kPhoff, 0xFFFFFFF0u); }, "program header"},
        {"phentsize_wrong", [](Elf& e) { e.set<uint16_t>(kPhentsize, 20); }, "program header"},
        {"phnum_absurd", [](Elf& e) { e.set<uint16_t>(kPhnum, 0xFFFE); }, "program header"},
        {"no_load_segment",
         [](Elf& e) {
             // Type 0 marks an unused entry. Every header is changed, so the table itself stays
             // well formed and only the lack of a loadable segment is left to complain about.
             for (unsigned i = 0; i < e.get<uint16_t>(kPhnum); ++i)
                 e.set<uint32_t>(e.phdr(i) + kPType, 0);
         },
         "no loadable segment"},
        // A segment's bytes outside the file.
        {"segment_past_end", [size](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPOffset, size); },
         "segment 0 lies outside the file"},
        {"segment_size_absurd", [](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPFilesz, 0xFFFFFFFFu); },
         "segment 0 lies outside the file"},
        {"segment_offset_wraps",
         [](Elf& e) {
             // In 32 bits, 0xFFFFFF00 + 0x200 wraps to 0x100, which would pass for an end inside
             // the file. The loader has to compare without that wrap.
             e.set<uint32_t>(e.phdr(0) + kPOffset, 0xFFFFFF00u);
             e.set<uint32_t>(e.phdr(0) + kPFilesz, 0x200);
         },
         "segment 0 lies outside the file"},
        {"segment_cut", [](Elf& e) { e.b.resize(e.get<uint32_t>(e.phdr(0) + kPOffset) + 16); },
         "lies outside the file"},
        // A segment outside the chip's memory.
        {"segment_in_no_memory", [](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPPaddr, 0x30000000); },
         "segment 0 lies outside flash and RAM"},
        {"segment_past_flash_end", [](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPPaddr, 0x0001FF00); },
         "segment 0 lies outside flash and RAM"},
        {"segment_past_ram_end", [](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPPaddr, 0x20001F00); },
         "segment 0 lies outside flash and RAM"},
        {"segment_address_wraps", [](Elf& e) { e.set<uint32_t>(e.phdr(0) + kPPaddr, 0xFFFFFF00u); },
         "segment 0 lies outside flash and RAM"},
        // A segment's memory where the image runs: segment 1 is .data,
        // loaded into flash after the code and run in RAM; segment 3 is the
        // stack, with no bytes in the file.
        {"segment_filesz_over_memsz",
         [](Elf& e) { e.set<uint32_t>(e.phdr(1) + kPMemsz, e.get<uint32_t>(e.phdr(1) + kPFilesz) - 1); },
         "segment 1 has more bytes in the file than in memory"},
        {"segment_memsz_absurd", [](Elf& e) { e.set<uint32_t>(e.phdr(3) + kPMemsz, 0xFFFFFFFFu); },
         "segment 3 lies outside flash and RAM where it runs"},
        {"segment_runs_past_ram_end", [](Elf& e) { e.set<uint32_t>(e.phdr(1) + kPVaddr, 0x20001FF8); },
         "segment 1 lies outside flash and RAM where it runs"},
        {"segment_runs_in_no_memory", [](Elf& e) { e.set<uint32_t>(e.phdr(3) + kPVaddr, 0x10000000); },
         "segment 3 lies outside flash and RAM where it runs"},
        // Two segments' bytes on one address: the later would win.
        {"segments_overlap",
         [](Elf& e) { e.set<uint32_t>(e.phdr(1) + kPPaddr, e.get<uint32_t>(e.phdr(0) + kPFilesz) - 4); },
         "segment 1 overlaps segment 0"},
        {"segment_starts_inside_another",
         [](Elf& e) { e.set<uint32_t>(e.phdr(1) + kPPaddr, e.get<uint32_t>(e.phdr(0) + kPPaddr) + 0x100); },
         "segment 1 overlaps segment 0"},
        {"segment_ends_inside_another",
         [](Elf& e) {
             // Segment 1 starts four bytes below segment 0 at 0xFFC and runs on into it. This is
             // the reverse of the case before, where the later segment starts inside the earlier
             // one.
             e.set<uint32_t>(e.phdr(0) + kPPaddr, 0x1000);
             e.set<uint32_t>(e.phdr(1) + kPPaddr, 0x1000 - 4);
         },
         "segment 1 overlaps segment 0"},
        // The whole file is bounded before libelf reads it.
        {"file_too_large", [](Elf& e) { e.b.resize(kMaxImageFileSize + 1); },
         "too large for an image: 1187841 bytes"},
        // Section header table and the symbol table.
        {"shoff_past_end", [size](Elf& e) { e.set<uint32_t>(kShoff, size + 4096); }, "section header"},
        {"shoff_wraps", [](Elf& e) { e.set<uint32_t>(kShoff, 0xFFFFFFF0u); }, "section header"},
        {"shentsize_wrong", [](Elf& e) { e.set<uint16_t>(kShentsize, 12); }, "section header"},
        {"shnum_absurd", [](Elf& e) { e.set<uint16_t>(kShnum, 0xFEFF); }, "section header"},
        {"shstrndx_absurd", [](Elf& e) { e.set<uint16_t>(kShstrndx, 0xFEFF); }, "section header"},
        {"symtab_past_end", [size](Elf& e) { e.set<uint32_t>(e.symtab() + kShOffset, size); },
         "corrupt symbol table"},
        {"symtab_size_absurd", [](Elf& e) { e.set<uint32_t>(e.symtab() + kShSize, 0x7FFFFFF0u); },
         "corrupt symbol table"},
        {"symtab_entsize_zero", [](Elf& e) { e.set<uint32_t>(e.symtab() + kShEntsize, 0); },
         "corrupt symbol table"},
        {"symtab_entsize_wrong", [](Elf& e) { e.set<uint32_t>(e.symtab() + kShEntsize, 1); },
         "corrupt symbol table"},
        {"symtab_names_in_no_strtab", [](Elf& e) { e.set<uint32_t>(e.symtab() + kShLink, 0); },
         "string table"},
        {"symtab_names_in_itself",
         [](Elf& e) {
             // A section's index is its header's distance from the first one divided by the header
             // size, so a header 80 bytes in is number 2. The link then names a section that
             // exists but is not a string table.
             e.set<uint32_t>(e.symtab() + kShLink,
                             static_cast<uint32_t>((e.symtab() - e.shdr(0)) / 40));
         },
         "string table"},
        {"symbol_name_past_strtab", [](Elf& e) { e.set<uint32_t>(e.first_function_name(), 0x7FFFFFFFu); },
         "has its name outside the string table"},
    };
    const TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an undamaged copy, so faults do not add up and the message can
        // only come from this one.
        Elf bad = good;
        c.spoil(bad);
        expect_refused(dir.write(std::string(c.name) + ".elf", bad.b), c.message);
    }
}

TEST(ElfImageBadInput, FileSizeIsBoundedBeforeTheFileIsRead)
{
    const std::vector<char> good = read_file(firmware_test_image().path());
    const TempDir dir;
    std::vector<char> largest = good;
    // Exactly at the limit, padded with zeros, the image must still load. The file_too_large case
    // above is one byte longer and must not, so the two pin the bound from both sides.
    largest.resize(kMaxImageFileSize);
    const ElfImage padded = ElfImage::load(dir.write("largest.elf", largest));
    // The padding lies outside what the headers describe, so it must not change the number of
    // segments found.
    EXPECT_EQ(padded.segments().size(), firmware_test_image().segments().size());

    // Sparse: 40 GiB that take no disk, which libelf would try to read whole.
    const std::string huge = dir.write("huge.elf", good);
    // The cast comes before the shift because 40 << 30 does not fit in a 32-bit int. The result,
    // 42949672960, is the size the message below has to report in full.
    std::filesystem::resize_file(huge, uint64_t{40} << 30);
    expect_refused(huge, "too large for an image: 42949672960 bytes, more than the 1187840");
}

// Here the path is at fault and not the contents: a missing file, a directory and an empty name.
// The empty path still has to give a message beginning with the colon and space that follow the
// path.
TEST(ElfImageBadInput, PathsThatAreNoImageFile)
{
    // An existing directory, which must be refused as not being an ELF file and not as a path that
    // cannot be opened.
    const std::string dir = ::testing::TempDir();
    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {"/nonexistent/firmware.elf", "cannot open the image: No such file or directory"},
        {dir, "not an ELF file"},
        {"", "cannot open the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect_refused(c.path, c.message);
    }
}

}  // namespace
}  // namespace vboard::test
