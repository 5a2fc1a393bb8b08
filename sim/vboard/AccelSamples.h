#pragma once
// --accel-samples: recorded accelerometer data replayed against virtual
// time. Rows of time_s,x,y,z (a header line first is allowed); at any time
// the accelerometer answers the last row whose time has passed, so each
// read of its data registers sees the sample then in effect (sample and
// hold). Rows with equal times follow each other: the last one holds.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus/Clock.h"
#include "offchip/Accelerometer.h"

namespace vboard::cli {

struct AccelSample {
    Cycles at;
    std::array<uint16_t, 3> xyz;
};

// The rows of the file, or an Error (status 2) of one line naming the file,
// the bad row's line and what is wrong with it.
std::vector<AccelSample> parse_accel_samples(const std::string& text, const std::string& file);
std::vector<AccelSample> load_accel_samples(const std::string& path);

// Sets each sample on the accelerometer at its time, from an event on the
// clock for the next row only. The samples must outlive the run.
void replay_accel_samples(VirtualClock& clock, Accelerometer& accel, const std::vector<AccelSample>& samples);

}  // namespace vboard::cli
