#include "vboard/AccelSamples.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>

#include "Text.h"

namespace vboard::cli {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool parse_sample(std::string_view text, uint16_t& out)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint32_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || value > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

bool parse_time(std::string_view text, double& out)
{
    if (text.empty() || (text.front() != '.' && (text.front() < '0' || text.front() > '9')))
        return false;
    const auto [end, err] =
        std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
    return err == std::errc() && end == text.data() + text.size() && std::isfinite(out) &&
           out <= 365.0 * 24 * 3600;
}

}  // namespace

std::variant<std::vector<AccelSample>, std::string> parse_accel_samples(const std::string& text,
                                                                        const std::string& file)
{
    std::vector<AccelSample> rows;
    std::istringstream in(text);
    int number = 0;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string_view row = trim(line);
        if (row.empty())
            continue;
        const auto bad = [&](const std::string& what) {
            return "vboard: " + shown(file) + ": line " + std::to_string(number) + ": " + what;
        };
        std::string_view fields[4];
        std::string_view rest = row;
        size_t count = 0;
        for (;;) {
            const size_t comma = rest.find(',');
            if (count < 4)
                fields[count] = trim(rest.substr(0, comma));
            ++count;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        // A first line that does not start with a time is the header.
        const bool header = first && count == 4 && !fields[0].empty() && fields[0].front() != '.' &&
                            (fields[0].front() < '0' || fields[0].front() > '9');
        first = false;
        if (header)
            continue;
        if (count != 4)
            return bad("expected time_s,x,y,z, got " + std::to_string(count) + " fields");
        AccelSample s{};
        double seconds = 0;
        if (!parse_time(fields[0], seconds))
            return bad("bad time '" + shown(fields[0]) + "' (seconds of virtual time, 0 or more)");
        for (int axis = 0; axis < 3; ++axis)
            if (!parse_sample(fields[axis + 1], s.xyz[axis]))
                return bad(std::string("bad ") + static_cast<char>('x' + axis) + " '" + shown(fields[axis + 1]) +
                           "' (a number from 0 to 0xFFFF)");
        s.at = static_cast<Cycles>(std::llround(seconds * static_cast<double>(kCoreClockHz)));
        if (!rows.empty() && s.at < rows.back().at)
            return bad("time " + std::string(fields[0]) + " goes back from the row before");
        rows.push_back(s);
    }
    if (rows.empty())
        return "vboard: " + shown(file) + ": no rows of time_s,x,y,z";
    return rows;
}

std::variant<std::vector<AccelSample>, std::string> load_accel_samples(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || in.bad())
        return "vboard: --accel-samples: cannot read '" + shown(path) + "'";
    return parse_accel_samples(text.str(), path);
}

void replay_accel_samples(VirtualClock& clock, Accelerometer& accel, const std::vector<AccelSample>& samples)
{
    // Sets row i and every row due with it, then waits for the next.
    auto next = std::make_shared<std::function<void(size_t)>>();
    *next = [&clock, &accel, &samples, weak = std::weak_ptr(next)](size_t i) {
        while (i < samples.size() && samples[i].at <= clock.now()) {
            accel.set_sample(samples[i].xyz[0], samples[i].xyz[1], samples[i].xyz[2]);
            ++i;
        }
        if (i < samples.size())
            if (auto self = weak.lock())
                clock.schedule(samples[i].at, [self, i] { (*self)(i); });
    };
    (*next)(0);
}

}  // namespace vboard::cli
