/*
 * Builds the register reference in two stages: read_tables() collects blocks and rows from the
 * models, and markdown() prints them in the order it is given, without sorting. fresh_board() has
 * the shape read_tables() takes as its source of models. Reading is kept apart from printing, so
 * the text depends on nothing but the blocks.
 */
#include "vboard/RegisterReference.h"

#include <algorithm>
#include <cstdio>

#include "Board.h"

namespace vboard::reference {

std::vector<Block> read_tables(const std::function<Models()>& fresh)
{
    // This set is walked for names and offsets but not read; holding it to the end keeps the
    // references into its models valid.
    const Models layout = fresh();
    std::vector<Block> blocks;
    for (size_t m = 0; m < layout.list.size(); ++m) {
        const Peripheral& model = *layout.list[m];
        Block block{std::string(model.name()), model.base(), {}};
        const auto registers = model.registers();
        for (size_t r = 0; r < registers.size(); ++r) {
            const Register& reg = registers[r];
            const Models mine = fresh();
            // The same m and r must name the same register in both sets: at() throws if this set
            // is shorter.
            Peripheral& reader = *mine.list.at(m);
            const uint32_t value = reader.read(reader.registers()[r]);
            block.rows.push_back(Row{model.base() + reg.offset, reg.width * 8u, reg.byte_lanes, value,
                                     std::string(reg.name), std::string(reg.about)});
        }
        std::ranges::sort(block.rows, {}, &Row::address);
        blocks.push_back(std::move(block));
    }
    // Stable, so blocks that share a base stay in the models' order.
    std::ranges::stable_sort(blocks, {}, &Block::base);
    return blocks;
}

Models fresh_board()
{
    struct Owner {
        ElfImage image{"", {}};
        Board board{image};
    };
    // On the heap, so that the board stays put while copies of Models share it.
    auto owner = std::make_shared<Owner>();
    owner->board.reset(Board::ResetCause::PowerOn);
    return {owner, owner->board.models()};
}

namespace {

// `digits` is a minimum, padded with zeros: 0x1F with 4 gives 0x001F.
std::string hex(uint32_t value, unsigned digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", static_cast<int>(digits), value);
    return text;
}

// A table cell: a | would end it.
std::string cell(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += '\\';
        // A line break would end the table row.
        out += c == '\n' ? ' ' : c;
    }
    return out;
}

}  // namespace

std::string markdown(const std::vector<Block>& blocks)
{
    std::string out =
        "# Register reference\n"
        "\n"
        "Every register the virtual board models, written by `make registers`\n"
        "(`build/host/vboard-registers`) from the models' own register tables:\n"
        "edit the tables in `sim/`, not this file. The reset value is what a read\n"
        "returns on a board just powered on with no image, each register read on\n"
        "a board of its own. Any other address in a model's window, or a register\n"
        "accessed at a width other than its own, answers with a bus error; a\n"
        "register marked *parts* also takes byte and halfword accesses.\n";
    for (const Block& block : blocks) {
        out += "\n## " + block.name + " at `" + hex(block.base, 8) + "`\n\n";
        out += "| Address | Register | Bits | Reset | What the model does |\n";
        out += "|---|---|---|---|---|\n";
        // Four bits to a hex digit: a 16-bit register shows its reset value in 4.
        for (const Row& row : block.rows)
            out += "| `" + hex(row.address, 8) + "` | " + cell(row.name) + " | " + std::to_string(row.bits) +
                   (row.byte_lanes ? ", parts" : "") + " | `" + hex(row.reset_value, row.bits / 4) + "` | " +
                   cell(row.about) + " |\n";
    }
    return out;
}

}  // namespace vboard::reference
