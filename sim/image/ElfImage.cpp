#include "image/ElfImage.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bus/MemoryMap.h"
#include "text/Text.h"

namespace vboard {

namespace {

struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    throw ImageError(path + ": " + what);
}

bool fits(uint64_t address, uint64_t size, uint32_t base, uint32_t region)
{
    return address >= base && size <= region && address - base <= region - size;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path)
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        fail(path, "libelf is too old");

    FileCloser file{::open(path.c_str(), O_RDONLY)};
    if (file.fd < 0)
        fail(path, std::string("cannot open the image: ") + std::strerror(errno));
    // libelf reads the whole file into memory: know its size first. Only a
    // regular file has one; libelf finds nothing in any other kind.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        fail(path, std::string("cannot open the image: ") + std::strerror(errno));
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxImageFileSize)
        fail(path, "too large for an image: " + std::to_string(st.st_size) + " bytes, more than the " +
                       std::to_string(kMaxImageFileSize) + " of flash, RAM and headers");

    std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
    size_t file_size = 0;
    const char* raw = elf ? elf_rawfile(elf.get(), &file_size) : nullptr;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        // libelf takes a file whose header is cut short for no ELF at all.
        if (raw && file_size >= SELFMAG && std::memcmp(raw, ELFMAG, SELFMAG) == 0)
            fail(path, "corrupt ELF header: the file is cut short");
        fail(path, "not an ELF file");
    }
    if (!raw || file_size < EI_NIDENT)
        fail(path, "cannot read the ELF file");
    if (raw[EI_CLASS] != ELFCLASS32)
        fail(path, "not a 32-bit ELF file");
    if (raw[EI_DATA] != ELFDATA2LSB)
        fail(path, "not a little-endian ELF file");

    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf.get(), &ehdr))
        fail(path, "corrupt ELF header");
    if (ehdr.e_machine != EM_ARM)
        fail(path, "not an ARM image");
    if (ehdr.e_type != ET_EXEC)
        fail(path, "not an executable image");

    // libelf reads the tables with the entry sizes of its own structures,
    // whatever the header says; a header that says otherwise is not to be
    // trusted for the rest either. Each table must lie inside the file.
    const auto table_fits = [file_size](uint64_t offset, uint64_t count, uint64_t entry) {
        return offset <= file_size && count <= (file_size - offset) / entry;
    };
    // The header's own counts: libelf quietly shortens a table cut off by
    // the end of the file. A count too large for the header (PN_XNUM, or a
    // section count of 0 with a table) lives in section 0.
    size_t phnum = ehdr.e_phnum;
    if ((phnum == PN_XNUM && elf_getphdrnum(elf.get(), &phnum) != 0) ||
        (phnum > 0 && (ehdr.e_phentsize != sizeof(Elf32_Phdr) ||
                       !table_fits(ehdr.e_phoff, phnum, sizeof(Elf32_Phdr)))))
        fail(path, "corrupt program header table");

    ElfImage image;
    image.path_ = path;
    std::vector<size_t> loaded;  // the program header of each segment kept
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph))
            fail(path, "corrupt program header " + std::to_string(i));
        if (ph.p_type != PT_LOAD)
            continue;
        const std::string segment = "segment " + std::to_string(i);
        if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
            fail(path, segment + " lies outside the file");
        // The file's bytes begin the segment; the start-up fills the rest of
        // its memory, all of which lies where the image runs it.
        if (ph.p_filesz > ph.p_memsz)
            fail(path, segment + " has more bytes in the file than in memory");
        if (ph.p_memsz > 0 && !fits(ph.p_vaddr, ph.p_memsz, kFlashBase, kFlashSize) &&
            !fits(ph.p_vaddr, ph.p_memsz, kRamBase, kRamSize))
            fail(path, segment + " lies outside flash and RAM where it runs");
        image.note_ram_use(ph.p_vaddr, ph.p_memsz);
        if (ph.p_filesz == 0)
            continue;
        if (!fits(ph.p_paddr, ph.p_filesz, kFlashBase, kFlashSize) &&
            !fits(ph.p_paddr, ph.p_filesz, kRamBase, kRamSize))
            fail(path, segment + " lies outside flash and RAM");
        // Bytes loaded twice: one segment would silently overwrite the other.
        for (size_t k = 0; k < image.segments_.size(); ++k) {
            const Segment& other = image.segments_[k];
            if (ph.p_paddr < other.load_address + uint64_t{other.bytes.size()} &&
                other.load_address < ph.p_paddr + ph.p_filesz)
                fail(path, segment + " overlaps segment " + std::to_string(loaded[k]));
        }
        const auto* begin = reinterpret_cast<const uint8_t*>(raw + ph.p_offset);
        image.segments_.push_back(
            Segment{static_cast<uint32_t>(ph.p_paddr), {begin, begin + ph.p_filesz}});
        loaded.push_back(i);
    }
    if (image.segments_.empty())
        fail(path, "no loadable segment");

    size_t shnum = ehdr.e_shnum;
    size_t shstrndx = 0;
    if ((shnum == 0 && ehdr.e_shoff != 0 && elf_getshdrnum(elf.get(), &shnum) != 0) ||
        (shnum > 0 && (ehdr.e_shentsize != sizeof(Elf32_Shdr) ||
                       !table_fits(ehdr.e_shoff, shnum, sizeof(Elf32_Shdr)))) ||
        elf_getshdrstrndx(elf.get(), &shstrndx) != 0 || (shnum > 0 && shstrndx >= shnum))
        fail(path, "corrupt section header table");

    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh))
            fail(path, "corrupt section header");
        if (sh.sh_flags & SHF_ALLOC)
            image.note_ram_use(sh.sh_addr, sh.sh_size);
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize != sizeof(Elf32_Sym) || data->d_size % sizeof(Elf32_Sym) != 0)
            fail(path, "corrupt symbol table");
        GElf_Shdr strtab;
        Elf_Scn* names = elf_getscn(elf.get(), sh.sh_link);
        if (!names || !gelf_getshdr(names, &strtab) || strtab.sh_type != SHT_STRTAB)
            fail(path, "the symbol table's string table is not one");
        const size_t count = data->d_size / sizeof(Elf32_Sym);
        for (size_t k = 0; k < count; ++k) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(k), &sym))
                fail(path, "corrupt symbol " + std::to_string(k));
            const int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)
                continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (!name)
                fail(path, "symbol " + std::to_string(k) + " has its name outside the string table");
            if (!*name || sym.st_shndx == SHN_UNDEF)
                continue;
            // Mapping symbols ($t, $d) mark code and data, they name nothing.
            if (name[0] == '$')
                continue;
            image.symbols_.push_back(Symbol{name, static_cast<uint32_t>(sym.st_value),
                                            static_cast<uint32_t>(sym.st_size),
                                            type == STT_FUNC});
        }
    }
    return image;
}

std::optional<uint32_t> ElfImage::symbol(std::string_view name) const
{
    for (const Symbol& s : symbols_)
        if (s.name == name)
            return s.value;
    return std::nullopt;
}

std::string address_with_symbol(uint32_t address, const Symbol* enclosing)
{
    if (!enclosing)
        return hex32(address);
    const uint32_t start = enclosing->function ? enclosing->value & ~1u : enclosing->value;
    std::string s = hex32(address) + " <" + shown(enclosing->name);
    if (address != start) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "+0x%X", address - start);
        s += offset;
    }
    return s + ">";
}

const Symbol* ElfImage::symbol_at(uint32_t address) const
{
    for (const Symbol& s : symbols_) {
        const uint32_t start = s.function ? s.value & ~1u : s.value;
        if (address >= start && address - start < s.size)
            return &s;
    }
    return nullptr;
}

}  // namespace vboard
