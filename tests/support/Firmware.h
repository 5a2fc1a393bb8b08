#pragma once
// Fixture for tests that run the real compiled firmware: the test image
// (every function kept) loaded once, and a fresh board per test.

#include <gtest/gtest.h>

#include "Board.h"
#include "image/ElfImage.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::test {

const ElfImage& firmware_test_image();
// The image that ships: optimised across modules, unused functions dropped.
const ElfImage& firmware_image();
// One of the small images the firmware preset builds from tests/images.
const ElfImage& test_image(const std::string& name);

// A file's bytes: images are read, spoiled on purpose and written into a
// TempDir (support/TempDir.h).
std::vector<char> read_file(const std::string& path);

// Overwrites bytes of an image in place, little-endian.
template <typename T>
void poke(std::vector<char>& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A word of the board's memory, little-endian: at an address, or the
// index-th word from a symbol of its image.
uint32_t memory_word(const Board& board, uint32_t address);
uint32_t symbol_word(const Board& board, std::string_view symbol, unsigned index = 0);

// Places hand-assembled Thumb code in the board's scratch RAM; returns its address.
uint32_t place_code(Board& board, std::initializer_list<uint16_t> halfwords);

class FirmwareTest : public ::testing::Test {
protected:
    Board board{firmware_test_image()};
};

}  // namespace vboard::test
