// The register reference: docs/registers.md as committed is what the models'
// tables give now, and a register's reset value is read without any other
// register's read in between.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "vboard/RegisterReference.h"

namespace vboard::reference {
namespace {

// Compares the committed register reference with what the models' tables give now, and checks on
// small blocks how reset values are gathered. read_tables takes a function that makes models, not
// a finished set, so a register can be read on a set that no earlier read has changed; markdown
// turns the returned blocks into the text compared. The last test sends two FifoBlocks, whose
// reads change each other's values, down the same path.
TEST(RegisterReference, CommittedFileIsWhatTheModelsGiveNow)
{
    std::ifstream in(REGISTERS_MD, std::ios::binary);
    ASSERT_TRUE(in) << "no " << REGISTERS_MD << ": run `make registers`";
    std::ostringstream committed;
    committed << in.rdbuf();
    // Compared inside EXPECT_TRUE, so a mismatch prints the message below and not both whole
    // documents.
    EXPECT_TRUE(committed.str() == markdown(read_tables(fresh_board)))
        << "docs/registers.md differs from the models' register tables: run `make registers` and commit it";
}

TEST(RegisterReference, EveryDeviceRegisterSaysWhatTheModelDoesWithIt)
{
    const std::set<std::string> devices = {"CLKCTL", "WDT",     "SPI0", "SPI1", "UART",
                                           "GP0",    "GP1",     "GP2",  "SYSTICK"};
    std::set<std::string> seen;
    for (const Block& block : read_tables(fresh_board)) {
        if (!devices.contains(block.name))
            continue;
        seen.insert(block.name);
        for (const Row& row : block.rows)
            EXPECT_FALSE(row.about.empty()) << block.name << "." << row.name;
    }
    // A device that read_tables no longer returns causes no failure in the loop; comparing the
    // names met with the names wanted catches it.
    EXPECT_EQ(seen, devices);
}

// A block whose reads have side effects, as a FIFO's do: FIFO pops the
// oldest byte, COUNT says how many are left, ID never changes. Read in the
// table's order on one block, COUNT would show FIFO's pop.
class FifoBlock : public Peripheral {
public:
    FifoBlock(std::string_view name, uint32_t base) : Peripheral(name, base) { reset(); }
    std::span<const Register> registers() const override { return kRegisters; }
    void reset() override { fifo_ = {0xA5, 0x5A}; }
    bool could_wake(const IrqEnables&) const override { return false; }
    uint32_t read(const Register& reg) override
    {
        if (reg.offset == 0x0)
            return 0x77;
        if (reg.offset == 0x8)
            return static_cast<uint32_t>(fifo_.size());
        const uint8_t b = fifo_.empty() ? 0 : fifo_.front();
        if (!fifo_.empty())
            fifo_.pop_front();
        return b;
    }
    void write(const Register&, uint32_t) override {}

private:
    // The offsets run 4, 8, 0, so the rows come out by address only if they are sorted, and the
    // bar in COUNT's text must be escaped to stay inside its table cell.
    static constexpr Register kRegisters[] = {
        {0x4, 1, "FIFO", false, "pops"},
        {0x8, 2, "COUNT", false, "bytes | left"},
        {0x0, 4, "ID", false, ""},
    };
    std::deque<uint8_t> fifo_;
};

TEST(RegisterReference, EachResetValueReadOnAFreshSetAndRowsInAddressOrder)
{
    const auto fresh = [] {
        // The list below holds plain pointers into this pair, so the shared owner travels with
        // them to keep the blocks alive. The block with the higher base comes first, which puts
        // the order of blocks to the test too.
        auto owner = std::make_shared<std::pair<FifoBlock, FifoBlock>>(std::piecewise_construct,
                                                                         std::forward_as_tuple("HIGH", 0x40009000),
                                                                         std::forward_as_tuple("LOW", 0x40001000));
        return Models{owner, {&owner->first, &owner->second}};
    };
    // markdown({}) gives the text before the first block, and cutting off its length leaves the
    // blocks alone. COUNT must show 2; read after FIFO on the same set it would show 1.
    EXPECT_EQ(markdown(read_tables(fresh)).substr(markdown({}).size()),
              "\n## LOW at `0x40001000`\n\n"
              "| Address | Register | Bits | Reset | What the model does |\n"
              "|---|---|---|---|---|\n"
              "| `0x40001000` | ID | 32 | `0x00000077` |  |\n"
              "| `0x40001004` | FIFO | 8 | `0xA5` | pops |\n"
              "| `0x40001008` | COUNT | 16 | `0x0002` | bytes \\| left |\n"
              "\n## HIGH at `0x40009000`\n\n"
              "| Address | Register | Bits | Reset | What the model does |\n"
              "|---|---|---|---|---|\n"
              "| `0x40009000` | ID | 32 | `0x00000077` |  |\n"
              "| `0x40009004` | FIFO | 8 | `0xA5` | pops |\n"
              "| `0x40009008` | COUNT | 16 | `0x0002` | bytes \\| left |\n");
}

}  // namespace
}  // namespace vboard::reference
