#pragma once
// The page's files as vboard serves them, built into it from sim/web/page/
// and the terminal library of Debian's node-xterm (sim/web/CMakeLists.txt).

#include <span>
#include <string_view>

namespace vboard::web {

struct PageFile {
    std::string_view path;  // "/index.html"
    std::string_view type;  // the Content-Type it is served with
    std::string_view body;
};
std::span<const PageFile> page_files();

}  // namespace vboard::web
