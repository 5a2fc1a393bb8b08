// The board's report of how a run ended is one line for a terminal, whatever
// the image calls its functions: a symbol name is the image's own bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/Firmware.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

TEST(RunReport, SymbolNamesAreShownEscaped)
{
    // The image's only function, renamed in its string table to a name that
    // clears the screen, returns the cursor, breaks the line and holds a
    // backslash and a byte past ASCII.
    const std::string placeholder = "name_to_be_spoiled_by_the_test";
    std::string odd = "\x1B[2J\r\nodd\\name\xFF";
    odd.resize(placeholder.size(), '_');
    std::vector<char> bytes = read_file(test_image("odd-name").path());
    const auto at = std::search(bytes.begin(), bytes.end(), placeholder.begin(), placeholder.end());
    ASSERT_NE(at, bytes.end());
    std::copy(odd.begin(), odd.end(), at);
    ASSERT_EQ(std::search(at + 1, bytes.end(), placeholder.begin(), placeholder.end()), bytes.end())
        << "the name is in the file once";

    const TempDir dir;
    const ElfImage image = ElfImage::load(dir.write("odd-name.elf", bytes));
    ASSERT_NE(image.symbol(odd), std::nullopt) << "the loader keeps the name as it is";
    Board board(image);
    board.reset();
    const Board::RunResult result = board.run(kCoreClockHz);
    EXPECT_EQ(result.stop, Board::RunResult::Stop::Breakpoint);
    EXPECT_EQ(result.detail,
              "breakpoint at PC 0x0000000A <\\x1B[2J\\x0D\\x0Aodd\\x5Cname\\xFF_______________+0x2>");
}

}  // namespace
}  // namespace vboard::test
