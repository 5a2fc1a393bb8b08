// vboard --coverage, checked with lcov's own tools: the counts of a small
// image whose lines, calls and branches run a known number of times, runs
// merged with lcov -a, genhtml's rendering, and the refusal of an image
// without debug information.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/TempDir.h"

namespace vboard::test {
namespace {

const std::string kImage = std::string(FIRMWARE_DIR) + "/test-images/coverage.elf";
const std::string kSource = std::string(TEST_IMAGES_SOURCE_DIR) + "/coverage.cpp";

// One source file's record of a tracefile.
struct Record {
    std::map<unsigned, uint64_t> lines;                  // DA
    std::map<std::string, uint64_t> calls;               // FNDA, by name
    std::map<unsigned, std::vector<std::string>> branches;  // BRDA outcomes by line, in order
    unsigned lf = 0, lh = 0, fnf = 0, fnh = 0, brf = 0, brh = 0;
};

std::map<std::string, Record> parse(const std::string& path)
{
    std::map<std::string, Record> files;
    std::ifstream in(path);
    std::string line;
    Record* r = nullptr;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        const std::string key = line.substr(0, colon), value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (key == "SF") {
            r = &files[value];
        } else if (!r) {
            continue;
        } else if (key == "DA") {
            const auto comma = value.find(',');
            r->lines[std::stoul(value)] += std::stoull(value.substr(comma + 1));
        } else if (key == "FNDA") {
            const auto comma = value.find(',');
            r->calls[value.substr(comma + 1)] = std::stoull(value);
        } else if (key == "BRDA") {
            r->branches[std::stoul(value)].push_back(value.substr(value.rfind(',') + 1));
        } else if (key == "LF") {
            r->lf = std::stoul(value);
        } else if (key == "LH") {
            r->lh = std::stoul(value);
        } else if (key == "FNF") {
            r->fnf = std::stoul(value);
        } else if (key == "FNH") {
            r->fnh = std::stoul(value);
        } else if (key == "BRF") {
            r->brf = std::stoul(value);
        } else if (key == "BRH") {
            r->brh = std::stoul(value);
        }
    }
    return files;
}

// The line of coverage.cpp that holds `text`.
unsigned line_of(const std::string& text)
{
    std::ifstream in(kSource);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos)
            return n;
    ADD_FAILURE() << "no line holds " << text;
    return 0;
}

const Record& image_record(const std::map<std::string, Record>& files)
{
    for (const auto& [path, rec] : files)
        if (path.ends_with("/coverage.cpp"))
            return rec;
    static const Record none;
    ADD_FAILURE() << "no record of coverage.cpp";
    return none;
}

class Coverage : public ::testing::Test {
protected:
    std::string run(const std::string& name)
    {
        const std::string file = dir_.file(name);
        const Outcome o = run_program(VBOARD_EXE, {"--coverage", file, kImage});
        EXPECT_EQ(o.exit_code, 0) << o.err;
        return file;
    }
    TempDir dir_;
};

TEST_F(Coverage, CountsLinesCallsAndBranchesOfAKnownRun)
{
    const auto files = parse(run("run.info"));
    const Record& r = image_record(files);
    // Ten passes of the loop and a call through a pointer (BLX); the
    // function no one calls listed with none; the reset handler entered
    // once, at reset, and SVCall's twice, as an exception's handler.
    EXPECT_EQ(r.lines.at(line_of("sink = sink + x;")), 11u);
    EXPECT_EQ(r.lines.at(line_of("sink = 0;")), 0u);
    EXPECT_EQ(r.lines.at(line_of("sink = sink + 1;")), 2u);
    EXPECT_EQ(r.calls.at("_Z3addj"), 11u);
    EXPECT_EQ(r.calls.at("_Z12never_calledv"), 0u);
    EXPECT_EQ(r.calls.at("_Z15supervisor_callv"), 2u);
    EXPECT_EQ(r.calls.at("_Z7one_wayj"), 2u);
    EXPECT_EQ(r.calls.at("reset"), 1u);
    EXPECT_EQ(r.fnf, 5u);
    EXPECT_EQ(r.fnh, 4u);

    // The loop's test, at its end: back nine times, out once.
    const auto& loop = r.branches.at(line_of("for (unsigned i"));
    EXPECT_EQ(loop, (std::vector<std::string>{"9", "1"}));
    // x > 100 never holds: each conditional instruction of its test (a
    // branch over the store, or the load and store made conditional by an
    // IT block) has one outcome twice and the other never.
    std::vector<std::string> one_way;
    for (const unsigned l : {line_of("if (x > 100)"), line_of("sink = x;")})
        if (r.branches.contains(l))
            one_way.insert(one_way.end(), r.branches.at(l).begin(), r.branches.at(l).end());
    ASSERT_FALSE(one_way.empty());
    ASSERT_EQ(one_way.size() % 2, 0u);
    for (size_t i = 0; i < one_way.size(); i += 2)
        EXPECT_EQ(std::multiset<std::string>({one_way[i], one_way[i + 1]}), (std::multiset<std::string>{"0", "2"}));
    EXPECT_EQ(r.brf, 2 + one_way.size());
    EXPECT_EQ(r.brh, 2 + one_way.size() / 2);
}

TEST_F(Coverage, LcovSummaryAndGenhtmlReadTheFile)
{
    const std::string file = run("run.info");
    const auto files = parse(file);
    const Record& r = image_record(files);
    const CommandOutput summary = run_command("lcov --rc lcov_branch_coverage=1 --summary '" + file + "' 2>&1");
    ASSERT_EQ(summary.status, 0) << summary.text;
    unsigned lf = 0, lh = 0, fnf = 0, fnh = 0, brf = 0, brh = 0;
    for (const auto& [path, rec] : files) {
        lf += rec.lf, lh += rec.lh, fnf += rec.fnf, fnh += rec.fnh, brf += rec.brf, brh += rec.brh;
    }
    EXPECT_GT(r.lh, 0u);
    const auto figure = [](unsigned hit, unsigned found, const char* what) {
        return "(" + std::to_string(hit) + " of " + std::to_string(found) + " " + what + ")";
    };
    EXPECT_NE(summary.text.find(figure(lh, lf, "lines")), std::string::npos) << summary.text;
    EXPECT_NE(summary.text.find(figure(fnh, fnf, "functions")), std::string::npos) << summary.text;
    EXPECT_NE(summary.text.find(figure(brh, brf, "branches")), std::string::npos) << summary.text;

    const CommandOutput html = run_command("genhtml --branch-coverage -o '" + dir_.file("html") + "' '" + file +
                                           "' 2>&1");
    ASSERT_EQ(html.status, 0) << html.text;
    EXPECT_EQ(html.text.find("WARNING"), std::string::npos) << html.text;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("html") + "/index.html"));
}

TEST_F(Coverage, RunsMergedWithLcovAddUp)
{
    const std::string a = run("a.info"), b = run("b.info"), merged = dir_.file("merged.info");
    const CommandOutput m = run_command("lcov --rc lcov_branch_coverage=1 -q -a '" + a + "' -a '" + b + "' -o '" +
                                        merged + "' 2>&1");
    ASSERT_EQ(m.status, 0) << m.text;
    const auto files_a = parse(a), files_merged = parse(merged);
    const Record &one = image_record(files_a), &both = image_record(files_merged);
    for (const auto& [line, n] : one.lines)
        EXPECT_EQ(both.lines.at(line), 2 * n) << "line " << line;
    for (const auto& [name, n] : one.calls)
        EXPECT_EQ(both.calls.at(name), 2 * n) << name;
    EXPECT_EQ(both.branches.at(line_of("for (unsigned i")), (std::vector<std::string>{"18", "2"}));
}

TEST_F(Coverage, ImageWithoutDebugInformationIsRefusedBeforeTheRun)
{
    const std::string file = dir_.file("run.info");
    const Outcome o =
        run_program(VBOARD_EXE, {"--coverage", file, std::string(FIRMWARE_DIR) + "/test-images/odd-name.elf"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "vboard: --coverage: the image has no debug information (a DWARF line table), which "
                     "coverage needs\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace vboard::test
