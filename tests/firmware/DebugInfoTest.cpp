// Both firmware images carry full debug information for gdb, in sections
// that are never loaded: they program the same bytes into the chip as the
// same images built without it (tests/images builds those with -g0).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <set>
#include <string>

#include "image/ElfImage.h"
#include "support/Firmware.h"

namespace vboard::test {
namespace {

// The names of the file's sections that start with ".debug".
std::set<std::string> debug_sections(const std::string& path)
{
    std::set<std::string> names;
    elf_version(EV_CURRENT);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return names;
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        size_t strings = 0;
        if (elf_getshdrstrndx(elf, &strings) == 0) {
            for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
                GElf_Shdr header;
                if (!gelf_getshdr(scn, &header))
                    continue;
                const char* name = elf_strptr(elf, strings, header.sh_name);
                if (name && std::string_view(name).starts_with(".debug"))
                    names.insert(name);
            }
        }
        elf_end(elf);
    }
    ::close(fd);
    return names;
}

TEST(DebugInformation, IsInTheImagesAndChangesNoLoadedByte)
{
    const struct {
        const char* what;
        const ElfImage& with;
        const ElfImage& without;
    } images[] = {
        {"the shipped image", firmware_image(), test_image("firmware-nodebug")},
        {"the test image", firmware_test_image(), test_image("firmware-test-nodebug")},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        // Types and variables, the line table, and the frames gdb unwinds.
        const std::set<std::string> sections = debug_sections(image.with.path());
        for (const char* needed : {".debug_info", ".debug_line", ".debug_frame"})
            EXPECT_TRUE(sections.contains(needed)) << needed << " in " << image.with.path();
        EXPECT_TRUE(debug_sections(image.without.path()).empty()) << image.without.path();

        const std::vector<Segment>& a = image.with.segments();
        const std::vector<Segment>& b = image.without.segments();
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].load_address, b[i].load_address) << "segment " << i;
            EXPECT_TRUE(a[i].bytes == b[i].bytes) << "segment " << i << " at 0x" << std::hex << a[i].load_address;
        }
    }
}

}  // namespace
}  // namespace vboard::test
