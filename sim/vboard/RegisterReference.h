#pragma once
// The register reference (docs/registers.md): every register the board
// models, with its address, width, reset value and what the model does with
// it, taken from the models' own register tables so that it cannot drift
// from them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/Peripheral.h"

namespace vboard::reference {

struct Row {
    uint32_t address;
    unsigned bits;
    bool byte_lanes;  // its parts answer byte and halfword accesses too
    uint32_t reset_value;
    std::string name;
    std::string about;
};

struct Block {
    std::string name;
    uint32_t base;
    std::vector<Row> rows;  // in address order
};

// A set of models just reset; `owner` keeps whatever they live in.
struct Models {
    std::shared_ptr<void> owner;
    std::vector<Peripheral*> list;
};

// The register tables of the models that `fresh` makes, blocks and rows in
// address order. Every call of `fresh` must make the same models. A read may
// have side effects (a FIFO pops, a flag clears), so each register's reset
// value is read from a set made for it alone: no read can show in another.
std::vector<Block> read_tables(const std::function<Models()>& fresh);

// The models of a board with no image, just powered on.
Models fresh_board();

// The reference as Markdown, a section per block.
std::string markdown(const std::vector<Block>& blocks);

}  // namespace vboard::reference
