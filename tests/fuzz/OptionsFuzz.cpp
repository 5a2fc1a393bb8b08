// libFuzzer target: the vboard option parser on arbitrary argument lists
// (the input split at NUL bytes). It must either refuse with one line that
// starts with "vboard: ", or give options within their stated ranges, and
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
    const auto parsed = vboard::cli::parse_options(args);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        if (!error->starts_with("vboard: ") || error->find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    const auto& o = std::get<vboard::cli::Options>(parsed);
    constexpr double kYear = 365.0 * 24 * 3600;
    if (!(o.max_time > 0 && o.max_time <= kYear) || (o.uart_in_at && !(*o.uart_in_at >= 0 && *o.uart_in_at <= kYear)))
        std::abort();
    if (o.image.empty() && !o.help && !o.version)
        std::abort();
    return 0;
}
