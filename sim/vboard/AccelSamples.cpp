#include "vboard/AccelSamples.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "text/Text.h"
#include "vboard/Options.h"

namespace vboard::cli {

namespace {

// The carriage return is dropped at the back only, which lets files with CRLF line ends parse,
// since getline removes just the line feed.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Whether a field is meant as a number, well written or not: a digit, or
// a point and a digit, after an opening quote and a sign if there are any.
bool looks_numeric(std::string_view field)
{
    if (field.starts_with('"'))
        field.remove_prefix(1);
    if (field.starts_with('+') || field.starts_with('-'))
        field.remove_prefix(1);
    if (field.starts_with('.'))
        field.remove_prefix(1);
    return !field.empty() && field.front() >= '0' && field.front() <= '9';
}

}  // namespace

std::vector<AccelSample> parse_accel_samples(const std::string& text, const std::string& file)
{
    std::vector<AccelSample> rows;
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF"))  // a UTF-8 byte order mark
        rest.remove_prefix(3);
    int number = 0;
    bool first = true;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view row = trim(rest.substr(0, newline));
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        ++number;
        if (row.empty())
            continue;
        const auto bad = [&](const std::string& what) {
            return Error(kExitUsage, shown(file) + ": line " + std::to_string(number) + ": " + what);
        };
        std::string_view fields[4];
        std::string_view rest_of_row = row;
        size_t count = 0;
        for (;;) {
            const size_t comma = rest_of_row.find(',');
            if (count < 4)
                fields[count] = trim(rest_of_row.substr(0, comma));
            ++count;
            if (comma == std::string_view::npos)
                break;
            rest_of_row.remove_prefix(comma + 1);
        }
        // The header is a first row of four fields with no number in any:
        // a row with one is data, taken or refused, never passed over.
        const bool header = first && count == 4 && std::none_of(std::begin(fields), std::end(fields), looks_numeric);
        first = false;
        if (header)
            continue;
        if (count != 4)
            throw bad("expected time_s,x,y,z, got " + std::to_string(count) + " fields");
        AccelSample s{};
        const auto seconds = parse_seconds(fields[0]);
        if (!seconds)
            throw bad("bad time '" + shown(fields[0]) + "' (seconds of virtual time, 0 or more)");
        for (int axis = 0; axis < 3; ++axis) {
            const auto sample = parse_number(fields[axis + 1], 0xFFFF);
            if (!sample)
                throw bad(std::string("bad ") + static_cast<char>('x' + axis) + " '" + shown(fields[axis + 1]) +
                           "' (a number from 0 to 0xFFFF)");
            s.xyz[axis] = static_cast<uint16_t>(*sample);
        }
        s.at = to_cycles(*seconds);
        if (!rows.empty() && s.at < rows.back().at)
            throw bad("time " + std::string(fields[0]) + " goes back from the row before");
        rows.push_back(s);
    }
    if (rows.empty())
        throw Error(kExitUsage, shown(file) + ": no rows of time_s,x,y,z");
    return rows;
}

std::vector<AccelSample> load_accel_samples(const std::string& path)
{
    return parse_accel_samples(read_whole_file("--accel-samples", path, kMaxSamplesFileSize), path);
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
        // The pending event owns the function through self, while the function holds itself only
        // weakly; a strong capture would be a cycle that is never freed. With rows at 0, 0 and 5 s
        // and the clock at 0, the first call sets two rows and schedules index 2. After the last
        // row nothing more is scheduled.
        if (i < samples.size())
            if (auto self = weak.lock())
                clock.schedule(samples[i].at, [self, i] { (*self)(i); });
    };
    (*next)(0);
}

}  // namespace vboard::cli
