// The board's libraries and their arrows, three ways that must agree: what
// each folder's CMakeLists links, what the files of each folder include,
// and the table of them in the README's layout section. An include that
// reaches up (a model that includes the board), a library missing from the
// README or a link the README does not show fails here, not in review.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The root for everything below: folders are named relative to it, and so are the paths in the
// includes. The build passes it in as a macro.
const fs::path kSim = SIM_SOURCE_DIR;

std::string slurp(const fs::path& path)
{
    // A file that cannot be opened comes back as empty text, not as an error. For the README that
    // means no table, which the first test reports.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> words(const std::string& text)
{
    // Splits at line ends as well as blanks, so a CMake call spread over several lines gives the
    // same words as one on a single line.
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// A file's folder below sim/: "" for the files at the top.
std::string folder_of(const fs::path& relative)
{
    // Only the first part of the path counts: devices/Gpio.h gives "devices". The path must not be
    // empty, as its first element is dereferenced.
    const auto first = *relative.begin();
    return relative.has_parent_path() ? first.string() : "";
}

// The folder is "" for sim/ itself and "-" for an interface library, which has no folder of its
// own. Both readers below must use these spellings, because the test compares them as strings.
struct Library {
    std::string folder;
    std::set<std::string> links;  // the board's own libraries only
};

// The words of every call `call(...)` in a CMakeLists, without the name.
std::vector<std::vector<std::string>> calls_of(const std::string& text, const std::string& call)
{
    std::vector<std::vector<std::string>> calls;
    for (size_t at = text.find(call + "("); at != std::string::npos; at = text.find(call + "(", at + 1)) {
        // Skips a match that is only the tail of a longer name, such as add_library( within
        // my_add_library(. The cast is there because isalnum is undefined for negative values,
        // which a plain char can have.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
            continue;
        // The call ends at the first closing parenthesis, so its arguments must not contain one.
        const size_t open = at + call.size() + 1, close = text.find(')', open);
        calls.push_back(words(text.substr(open, close - open)));
    }
    return calls;
}

std::string without_suffix(const std::string& word)
{
    // Without the suffix in the word, find gives npos and substr returns the word whole.
    return word.substr(0, word.find("${suffix}"));
}

// Every add_sim_library() of sim/, with the folder of the CMakeLists that
// makes it, and the interface libraries that only gather others.
std::map<std::string, Library> libraries_of_cmake()
{
    std::map<std::string, Library> libraries;
    for (const auto& entry : fs::recursive_directory_iterator(kSim)) {
        if (entry.path().filename() != "CMakeLists.txt")
            continue;
        const std::string text = slurp(entry.path());
        const std::string folder = entry.path().parent_path() == kSim
                                       ? ""
                                       : fs::relative(entry.path().parent_path(), kSim).string();
        // The parenthesis has to follow the name directly, so a definition written
        // function(add_sim_library ...) is not taken for a call.
        for (const auto& w : calls_of(text, "add_sim_library")) {
            Library& library = libraries[w.at(0)];
            library.folder = folder;
            // True from DEPENDS to the next keyword: in `a SOURCES a.cpp DEPENDS b c LIBS d` the
            // links are b and c. A keyword new to add_sim_library has to be added to the list
            // below, or after DEPENDS it would count as a library, along with its arguments.
            bool in_depends = false;
            for (size_t i = 1; i < w.size(); ++i) {
                if (w[i] == "SOURCES" || w[i] == "LIBS" || w[i] == "LIBS_PLAIN" || w[i] == "DEPENDS")
                    in_depends = w[i] == "DEPENDS";
                else if (in_depends)
                    library.links.insert(w[i]);
            }
        }
        for (const auto& w : calls_of(text, "add_library")) {
            if (w.size() != 2 || w[1] != "INTERFACE")
                continue;
            Library& library = libraries[without_suffix(w[0])];
            library.folder = "-";
            // Looks in the same CMakeLists only, and compares the target with its suffix still on;
            // the suffix comes off just for the names that are stored.
            for (const auto& links : calls_of(text, "target_link_libraries"))
                if (links.size() > 2 && links[0] == w[0] && links[1] == "INTERFACE")
                    for (size_t i = 2; i < links.size(); ++i)
                        library.links.insert(without_suffix(links[i]));
        }
    }
    return libraries;
}

// The README's table: a line "Library  Folder  Links" and a line a library
// under it, to the first blank line.
std::map<std::string, Library> libraries_of_readme()
{
    std::istringstream in(slurp(README_PATH));
    std::map<std::string, Library> libraries;
    bool in_table = false;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words(line);
        if (!in_table) {
            // Compares words, so the spacing of the header's columns is free. The header itself
            // makes no entry, as the loop goes on to the next line.
            in_table = w.size() == 3 && w[0] == "Library" && w[1] == "Folder" && w[2] == "Links";
            continue;
        }
        if (w.empty())
            break;
        Library& library = libraries[w[0]];
        // Drops one trailing slash, the comparison counting as 1 or 0: "devices/" becomes
        // "devices". The top folder "sim/" becomes "", as the CMake side has it.
        library.folder = w.size() > 1 && w[1] != "sim/" ? w[1].substr(0, w[1].size() - (w[1].back() == '/')) : "";
        if (w.size() > 1 && w[1] == "-")
            library.folder = "-";
        for (size_t i = 2; i < w.size(); ++i)
            library.links.insert(w[i]);
    }
    return libraries;
}

TEST(Layout, TheReadmeShowsTheLibrariesAsTheBuildMakesThem)
{
    const auto built = libraries_of_cmake(), shown = libraries_of_readme();
    // Two empty maps would agree, so a wrong path must fail here and not pass unnoticed.
    ASSERT_FALSE(built.empty()) << "no add_sim_library() under " << kSim;
    ASSERT_FALSE(shown.empty()) << "no 'Library Folder Links' table in " << README_PATH;
    for (const auto& [name, library] : built) {
        SCOPED_TRACE(name);
        const auto in_readme = shown.find(name);
        ASSERT_NE(in_readme, shown.end()) << "missing from the README's table";
        EXPECT_EQ(in_readme->second.folder, library.folder);
        EXPECT_EQ(in_readme->second.links, library.links);
    }
    // The other direction: the loop above finds only what the README lacks, not what it has too
    // many of.
    for (const auto& [name, library] : shown)
        EXPECT_TRUE(built.contains(name)) << name << " is in the README's table, but no CMakeLists makes it";
}

TEST(Layout, EveryIncludeReachesOnlyDownward)
{
    const auto libraries = libraries_of_cmake();
    // Interface libraries stay out: they all have the folder "-" and own no source files.
    std::map<std::string, std::string> library_of_folder;
    for (const auto& [name, library] : libraries)
        if (library.folder != "-")
            library_of_folder[library.folder] = name;

    // What each library may use: itself and all it links, however far down.
    std::map<std::string, std::set<std::string>> below;
    // Walks the links depth first. `seen` gathers all that was reached, while `path` holds just
    // the chain from the start to here, so that a library reached by two routes is not mistaken
    // for a cycle. It returns void because the ASSERT macros return from the function they stand
    // in.
    const std::function<void(const std::string&, std::set<std::string>&, std::vector<std::string>&)> reach =
        [&](const std::string& name, std::set<std::string>& seen, std::vector<std::string>& path) {
            for (const std::string& link : libraries.at(name).links) {
                ASSERT_TRUE(libraries.contains(link)) << name << " links " << link << ", which sim/ does not make";
                path.push_back(link);
                // The link is already the last element, so it is searched for among those before
                // it. For a to b and back to a, the path is a, b, a and the first a is found. This
                // has to come before the test of `seen`, which holds the start from the beginning
                // and would quietly end the walk.
                ASSERT_EQ(std::find(path.begin(), path.end() - 1, link), path.end() - 1)
                    << "the links go round: " << testing::PrintToString(path);
                if (seen.insert(link).second)
                    reach(link, seen, path);
                path.pop_back();
            }
        };
    for (const auto& [name, library] : libraries) {
        // Starts with the library itself, so that its files may include one another.
        std::set<std::string> seen{name};
        std::vector<std::string> path{name};
        reach(name, seen, path);
        below[name] = seen;
    }

    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSim)) {
        const std::string ext = entry.path().extension();
        if (ext != ".h" && ext != ".cpp" && ext != ".inc")
            continue;
        ++files;
        const fs::path relative = fs::relative(entry.path(), kSim);
        const auto owner = library_of_folder.find(folder_of(relative));
        ASSERT_NE(owner, library_of_folder.end()) << relative << " is in no library's folder";
        std::istringstream in(slurp(entry.path()));
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            // Allows for an indented directive. The 10 characters compared include the opening
            // quote, so includes in angle brackets are passed over.
            const size_t hash = line.find_first_not_of(" \t");
            if (hash == std::string::npos || line.compare(hash, 10, "#include \"") != 0)
                continue;
            const size_t open = hash + 10;
            const fs::path target = line.substr(open, line.find('"', open) - open);
            SCOPED_TRACE(relative.string() + ":" + std::to_string(number) + ": " + target.string());
            // An include written relative to its own folder fails here; the lookup below needs the
            // path from sim/ to find the folder's library.
            ASSERT_TRUE(fs::exists(kSim / target)) << "an include not written from sim/";
            const auto used = library_of_folder.find(folder_of(target));
            ASSERT_NE(used, library_of_folder.end());
            EXPECT_TRUE(below[owner->second].contains(used->second))
                << owner->second << " includes from " << used->second << ", which it does not link";
        }
    }
    // With no files found, the loop would have checked nothing and still passed.
    EXPECT_GT(files, 0u);
}

}  // namespace
