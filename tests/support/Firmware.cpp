/*
 * Loads each firmware image on first use and keeps it for the life of the process, and moves words
 * and code between a test and a board's memory. Symbol reads resolve an address and then go
 * through the plain word read.
 */
#include "support/Firmware.h"

#include <fstream>
#include <iterator>
#include <map>

namespace vboard::test {

const ElfImage& firmware_test_image()
{
    static const ElfImage image = ElfImage::load(FIRMWARE_TEST_ELF);
    return image;
}

std::vector<char> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t memory_word(const Board& board, uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, board.read_memory(address, 4).data(), 4);
    return v;
}

uint32_t symbol_word(const Board& board, std::string_view symbol, unsigned index)
{
    // Index counts words, not bytes: index 3 reads 12 bytes past the symbol.
    return memory_word(board, board.symbol(symbol) + 4 * index);
}

uint32_t place_code(Board& board, std::initializer_list<uint16_t> halfwords)
{
    const uint32_t at = board.alloc(static_cast<uint32_t>(halfwords.size() * 2));
    std::vector<uint8_t> bytes;
    for (uint16_t h : halfwords) {
        // Low byte first, as Thumb code is fetched: 0x4770 is stored as 70 47.
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    board.write_memory(at, bytes);
    return at;
}

const ElfImage& firmware_image()
{
    static const ElfImage image = ElfImage::load(FIRMWARE_ELF);
    return image;
}

const ElfImage& test_image(const std::string& name)
{
    // Map nodes do not move on insertion, so references returned earlier stay valid as more images
    // load.
    static std::map<std::string, ElfImage> images;
    auto it = images.find(name);
    if (it == images.end())
        it = images.emplace(name, ElfImage::load(FIRMWARE_DIR "/test-images/" + name + ".elf")).first;
    return it->second;
}

}  // namespace vboard::test
