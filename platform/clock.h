// The wall clock and local calendar time. Tests replace the clock so that
// time stamps do not depend on when they run.
#pragma once

#include <cstdint>
#include <ctime>

namespace tov::platform {

using ClockFn = std::int64_t (*)();

// Seconds since 1970-01-01 00:00:00 UTC.
std::int64_t Now();
// Replaces the clock; nullptr restores the system clock.
void SetClock(ClockFn fn);

// Local calendar time of `t`; false when it cannot be converted.
bool LocalCalendar(std::int64_t t, std::tm& out);
// UTC calendar time of `t`.
bool UtcCalendar(std::int64_t t, std::tm& out);
// Seconds since the epoch of a local calendar time (mktime); tm_isdst as given.
std::int64_t FromLocalCalendar(std::tm& tm);

}  // namespace tov::platform
