// The one clock of the program: the wall clock (time stamps, file times)
// and the steady clock (delays, rates, syncs), and local calendar time.
// Tests replace either so that what they check does not depend on when or
// how fast they run.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tov::platform {

using ClockFn = std::int64_t (*)();
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClockFn = SteadyTime (*)();

// Seconds since 1970-01-01 00:00:00 UTC.
std::int64_t Now();
// Replaces the wall clock; nullptr restores the system clock.
void SetClock(ClockFn fn);

// The steady clock's time. Waits on condition variables are measured by the
// system's steady clock, so a replaced one is for code that only reads it.
SteadyTime SteadyNow();
// Replaces the steady clock; nullptr restores the system's.
void SetSteadyClock(SteadyClockFn fn);

// Local calendar time of `t`; false when it cannot be converted.
bool LocalCalendar(std::int64_t t, std::tm& out);
// UTC calendar time of `t`.
bool UtcCalendar(std::int64_t t, std::tm& out);
// Seconds since the epoch of a local calendar time (mktime); tm_isdst as given.
std::int64_t FromLocalCalendar(std::tm& tm);

}  // namespace tov::platform
