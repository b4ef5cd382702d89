/*
 * Holds the process-wide wall and steady clock functions behind Now and SteadyNow, each using the
 * system clock until a Set call swaps in a replacement; the calendar helpers wrap the reentrant C
 * conversions.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>

namespace tov::platform {
namespace {

std::int64_t SystemNow() { return static_cast<std::int64_t>(::time(nullptr)); }

ClockFn g_clock = &SystemNow;

SteadyTime SystemSteadyNow() { return std::chrono::steady_clock::now(); }
// Read by every thread.
std::atomic<SteadyClockFn> g_steady_clock{&SystemSteadyNow};

}  // namespace

std::int64_t Now() { return g_clock(); }

void SetClock(ClockFn fn) { g_clock = fn != nullptr ? fn : &SystemNow; }

// Relaxed order is enough here, because only the function pointer itself is read and nothing else
// is published with it.
SteadyTime SteadyNow() { return g_steady_clock.load(std::memory_order_relaxed)(); }

void SetSteadyClock(SteadyClockFn fn) { g_steady_clock.store(fn != nullptr ? fn : &SystemSteadyNow); }

bool LocalCalendar(std::int64_t t, std::tm& out) {
  const auto tt = static_cast<time_t>(t);
  return ::localtime_r(&tt, &out) != nullptr;
}

bool UtcCalendar(std::int64_t t, std::tm& out) {
  const auto tt = static_cast<time_t>(t);
  return ::gmtime_r(&tt, &out) != nullptr;
}

std::int64_t FromLocalCalendar(std::tm& tm) { return static_cast<std::int64_t>(::mktime(&tm)); }

}  // namespace tov::platform
