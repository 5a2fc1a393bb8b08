// libFuzzer target: the vboard option parser on arbitrary argument lists
// (the input split at NUL bytes). It must either refuse with an Error of
// one line and status 2, or give options within their stated ranges, and
// an image unless --help or --version needs none.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vboard/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\0', start), text.size());
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    vboard::cli::Options o;
    try {
        o = vboard::cli::parse_options(args);
    } catch (const vboard::cli::Error& e) {
        const std::string_view line = e.what();
        if (line.empty() || line.find('\n') != std::string_view::npos || e.status() != vboard::cli::kExitUsage)
            std::abort();
        return 0;
    }
    constexpr double kYear = 365.0 * 24 * 3600;
    if (!(o.max_time > 0 && o.max_time <= kYear) || (o.uart_in_at && !(*o.uart_in_at >= 0 && *o.uart_in_at <= kYear)))
        std::abort();
    if (o.image.empty() && !o.help && !o.version)
        std::abort();
    return 0;
}
