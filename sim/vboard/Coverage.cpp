/*
 * Maps an ELF image's machine code to source lines and joins that map with a core's execution
 * counts to print an lcov tracefile. The constructor does all the ELF and DWARF reading: mapping
 * symbols give the stretches of Thumb code, the stretches filter the line table rows and the
 * functions, and a scan of their bytes finds the conditional instructions. Those take their file
 * and line from the rows, which must be sorted first. write() reads the three finished lists and
 * needs no open file, since names and paths are held as string copies.
 */
#include "vboard/Coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>

namespace vboard::cli {

namespace {

// The constructor declares it before the Dwarf handle, so it is destroyed after it and the
// descriptor stays open until dwarf_end() has run.
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct DwarfEnd {
    void operator()(Dwarf* d) const { dwarf_end(d); }
};

// Where the code is Thumb instructions and where data (literal pools,
// tables): the ELF for ARM's mapping symbols, $t and $d, by address.
std::map<uint32_t, bool> code_map(Elf* elf)
{
    // An entry holds from its address up to the next key: true for Thumb code, false for data.
    std::map<uint32_t, bool> thumb_from;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        // A stripped image has no such section. The map is then empty, and thumb_code() takes
        // executable sections as Thumb throughout.
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0)
            continue;
        for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym))
                continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            // Takes $t and $d alone or followed by a dot, as in $d.12. A name like $data fails at
            // its third character.
            if (!name || name[0] != '$' || (name[1] != 't' && name[1] != 'd') || (name[2] && name[2] != '.'))
                continue;
            thumb_from[static_cast<uint32_t>(sym.st_value)] = name[1] == 't';
        }
    }
    return thumb_from;
}

// The conditional instructions of one stretch of Thumb code at `base`.
void scan_conditionals(const uint8_t* bytes, size_t size, uint32_t base, std::vector<uint32_t>& out)
{
    // Instructions still to come in the current IT block.
    unsigned it_left = 0;
    for (size_t off = 0; off + 2 <= size;) {
        const uint16_t hw = static_cast<uint16_t>(bytes[off] | bytes[off + 1] << 8);
        // A first halfword whose top five bits are 0x1D, 0x1E or 0x1F begins a 32-bit instruction.
        const bool wide = (hw >> 11) >= 0x1D;
        const uint32_t at = base + static_cast<uint32_t>(off);
        // Tested first, since inside an IT block an instruction is conditional whatever its
        // encoding. The hint 0xBF08 has mask 8 and covers 4 - 3 = 1 instruction; 0xBF01 covers 4 -
        // 0 = 4.
        if (it_left) {
            out.push_back(at);
            --it_left;
        } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) {
            // IT: the mask's lowest set bit ends the block of one to four.
            it_left = 4 - static_cast<unsigned>(__builtin_ctz(hw & 0xF));
        } else if ((hw >> 12) == 0xD && ((hw >> 8) & 0xF) < 14) {
            // Condition values 14 and 15 are left out above: in this encoding they are UDF and
            // SVC.
            out.push_back(at);  // B<cond>
        } else if ((hw & 0xF500) == 0xB100) {
            // The mask ignores bits 11 and 9, so first bytes 0xB1, 0xB3, 0xB9 and 0xBB all match.
            out.push_back(at);  // CBZ, CBNZ
        } else if (wide && off + 4 <= size) {
            const uint16_t hw2 = static_cast<uint16_t>(bytes[off + 2] | bytes[off + 3] << 8);
            // Conditions 14 and 15 belong to other instructions here, barriers and MSR among them.
            // 0xF040 0x8001 has condition 1 and is counted.
            if ((hw >> 11) == 0x1E && (hw2 & 0xD000) == 0x8000 && ((hw >> 6) & 0xF) < 14)
                out.push_back(at);  // B<cond>.W
        }
        // Skipping the whole instruction keeps its second halfword from being decoded as one of
        // its own.
        off += wide ? 4 : 2;
    }
}

// The image's Thumb code: [from, to) with its bytes, in address order.
struct Stretch {
    // bytes points at the byte of address `from`, inside section data that libelf holds, so a
    // Stretch is valid only while the Dwarf handle is open.
    uint32_t from, to;
    const uint8_t* bytes;
};

std::vector<Stretch> thumb_code(Elf* elf)
{
    const std::map<uint32_t, bool> thumb_from = code_map(elf);
    std::vector<Stretch> code;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR))
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || !data->d_buf)
            continue;
        const auto lo = static_cast<uint32_t>(sh.sh_addr);
        const auto hi = static_cast<uint32_t>(sh.sh_addr + data->d_size);
        const auto* bytes = static_cast<const uint8_t*>(data->d_buf);
        // Stretches between mapping symbols, from the last one at or before
        // the section's start; with none, all Thumb.
        auto m = thumb_from.upper_bound(lo);
        // With lo 0x100, hi 0x150, $t at 0x100 and $d at 0x140, the marks are 0x100 Thumb and
        // 0x140 data, which leaves the one stretch [0x100, 0x140).
        std::vector<std::pair<uint32_t, bool>> marks{{lo, m == thumb_from.begin() || std::prev(m)->second}};
        for (; m != thumb_from.end() && m->first < hi; ++m)
            marks.emplace_back(m->first, m->second);
        for (size_t i = 0; i < marks.size(); ++i) {
            const uint32_t from = marks[i].first, to = i + 1 < marks.size() ? marks[i + 1].first : hi;
            if (marks[i].second && from < to)
                code.push_back({from, to, bytes + (from - lo)});
        }
    }
    // Sections need not come in address order, and the binary search in in_code() depends on it.
    std::sort(code.begin(), code.end(), [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    return code;
}

// The last stretch starting at or before the address is the one candidate; the address must also
// lie below its end.
bool in_code(const std::vector<Stretch>& code, uint32_t a)
{
    auto s = std::upper_bound(code.begin(), code.end(), a, [](uint32_t x, const Stretch& c) { return x < c.from; });
    return s != code.begin() && a < std::prev(s)->to;
}

// Functions with code, through namespaces and classes.
void collect_functions(Dwarf_Die* parent, Dwarf_Die* cu, std::vector<CoverageMap::Function>& out)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return;
    do {
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
            collect_functions(&child, cu, out);
            // In a do-while loop this goes to the condition, so the walk still moves on to the
            // next sibling.
            continue;
        }
        if (tag != DW_TAG_subprogram)
            continue;
        Dwarf_Addr low;
        if (dwarf_lowpc(&child, &low) != 0)
            continue;  // declared, or only inlined
        Dwarf_Attribute attr;
        const char* name = nullptr;
        // The integrating lookup follows a definition back to its declaration or abstract origin,
        // where the name often stands. C functions have no linkage name and use the plain one.
        if (dwarf_attr_integrate(&child, DW_AT_linkage_name, &attr))
            name = dwarf_formstring(&attr);
        if (!name)
            name = dwarf_diename(&child);
        if (!name)
            continue;
        const auto entry = static_cast<uint32_t>(low) & ~1u;
        // Where it is declared; without that, where it starts as the line
        // table has it.
        int line = 0;
        const char* file = dwarf_decl_file(&child);
        if (!file || dwarf_decl_line(&child, &line) != 0) {
            Dwarf_Line* row = dwarf_getsrc_die(cu, entry);
            file = row ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
            if (!file || dwarf_lineno(row, &line) != 0)
                continue;
        }
        out.push_back({name, entry, file, static_cast<unsigned>(line)});
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

CoverageMap::CoverageMap(const std::string& elf_path)
{
    FileCloser fd{::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0)
        throw CoverageError("cannot open '" + elf_path + "': " + std::strerror(errno));
    std::unique_ptr<Dwarf, DwarfEnd> dw(dwarf_begin(fd.fd, DWARF_C_READ));
    const std::string none = "the image has no debug information (a DWARF line table), which coverage needs";
    if (!dw)
        throw CoverageError(none);

    // Code the linker discarded keeps its line table rows and DIEs, at
    // address 0 where the vector table is: only what lies in Thumb code counts.
    const std::vector<Stretch> code = thumb_code(dwarf_getelf(dw.get()));

    // off is where a unit's header starts and next where the following unit's does; adding the
    // header's size gives the unit's top DIE.
    Dwarf_Off off = 0, next;
    size_t header;
    while (dwarf_nextcu(dw.get(), off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dw.get(), off + header, &cu)) {
            Dwarf_Lines* lines;
            size_t count;
            if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
                bool kept = false;  // the sequence the row is in, by its first address
                bool first = true;
                // A row's range ends where the next row begins, so the last row has no range.
                // Writing i + 1 also keeps a count of zero from wrapping.
                for (size_t i = 0; i + 1 < count; ++i) {
                    Dwarf_Line* row = dwarf_onesrcline(lines, i);
                    Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
                    bool end = false;
                    Dwarf_Addr lo, hi;
                    int line;
                    dwarf_lineendsequence(row, &end);
                    if (dwarf_lineaddr(row, &lo) != 0)
                        continue;
                    // Decided once per sequence. A discarded function of 0x200 bytes placed at 0
                    // would have a row at 0x120, which may fall in real code if judged by itself.
                    if (first)
                        kept = in_code(code, static_cast<uint32_t>(lo));
                    first = end;
                    if (end || !kept || dwarf_lineaddr(after, &hi) != 0 || dwarf_lineno(row, &line) != 0 ||
                        line <= 0 || hi <= lo)
                        continue;
                    const char* file = dwarf_linesrc(row, nullptr, nullptr);
                    if (file)
                        ranges_.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), file,
                                           static_cast<unsigned>(line)});
                }
            }
            // Done even for a unit whose line table could not be read.
            collect_functions(&cu, &cu, functions_);
        }
        off = next;
    }
    // Also reached when line rows exist but none of them lies in Thumb code.
    if (ranges_.empty())
        throw CoverageError(none);
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });

    std::erase_if(functions_, [&code](const Function& f) { return !in_code(code, f.entry); });
    std::vector<uint32_t> found;
    for (const Stretch& c : code)
        scan_conditionals(c.bytes, c.to - c.from, c.from, found);
    for (const uint32_t at : found) {
        auto r = std::upper_bound(ranges_.begin(), ranges_.end(), at,
                                  [](uint32_t a, const Range& x) { return a < x.lo; });
        if (r == ranges_.begin() || at >= std::prev(r)->hi)
            continue;  // code the line table does not cover
        --r;
        // The stretches are sorted, so branches_ comes out in address order, which gives write()
        // its block numbers.
        branches_.push_back({at, r->file, r->line});
    }
}

void CoverageMap::write(std::ostream& out, const core::Core& counts) const
{
    // The function pointers refer to elements of functions_, which stays unchanged during write().
    struct FileRecord {
        std::map<unsigned, uint64_t> lines;  // the most any of a line's instructions ran
        std::vector<std::pair<const Function*, uint64_t>> functions;
        std::map<unsigned, std::vector<uint32_t>> branches;  // by line, in address order
    };
    std::map<std::string, FileRecord> files;
    for (const Range& r : ranges_) {
        uint64_t most = 0;
        // Steps by the smallest Thumb instruction. Taking the maximum, not the sum, makes a line
        // of ten instructions run once count 1.
        for (uint32_t a = r.lo & ~1u; a < r.hi; a += 2)
            most = std::max(most, counts.executions(a));
        uint64_t& line = files[r.file].lines[r.line];
        line = std::max(line, most);
    }
    // Several units may describe the same function; name and entry together identify it, so two
    // names for one entry are both listed.
    std::set<std::tuple<std::string, uint32_t>> listed;
    for (const Function& f : functions_)
        if (listed.emplace(f.name, f.entry).second)
            files[f.file].functions.emplace_back(&f, counts.calls(f.entry));
    for (const Branch& b : branches_)
        files[b.file].branches[b.line].push_back(b.address);

    out << "TN:\n";
    for (auto& [path, rec] : files) {
        out << "SF:" << path << "\n";
        std::sort(rec.functions.begin(), rec.functions.end(),
                  [](const auto& a, const auto& b) { return a.first->line < b.first->line; });
        for (const auto& [f, n] : rec.functions)
            out << "FN:" << f->line << "," << f->name << "\n";
        unsigned hit = 0;
        for (const auto& [f, n] : rec.functions) {
            out << "FNDA:" << n << "," << f->name << "\n";
            hit += n != 0;
        }
        out << "FNF:" << rec.functions.size() << "\nFNH:" << hit << "\n";
        unsigned outcomes = 0, outcomes_hit = 0;
        for (const auto& [line, at] : rec.branches) {
            for (size_t block = 0; block < at.size(); ++block) {
                const uint64_t ran = counts.executions(at[block]), taken = counts.taken(at[block]);
                for (unsigned branch = 0; branch < 2; ++branch) {
                    // Branch 0 is taken, branch 1 falls through: 10 executions with 7 taken give 7
                    // and 3. A dash below says the instruction was not reached, while 0 says it
                    // ran without that outcome.
                    const uint64_t n = branch == 0 ? taken : ran - taken;
                    out << "BRDA:" << line << "," << block << "," << branch << ",";
                    if (ran == 0)
                        out << "-";
                    else
                        out << n;
                    out << "\n";
                    ++outcomes;
                    outcomes_hit += n != 0;
                }
            }
        }
        out << "BRF:" << outcomes << "\nBRH:" << outcomes_hit << "\n";
        unsigned lines_hit = 0;
        for (const auto& [line, n] : rec.lines) {
            out << "DA:" << line << "," << n << "\n";
            lines_hit += n != 0;
        }
        out << "LF:" << rec.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
    }
}

}  // namespace vboard::cli
