#include "platform/clock.h"

#include <time.h>

namespace tov::platform {
namespace {

std::int64_t SystemNow() { return static_cast<std::int64_t>(::time(nullptr)); }

ClockFn g_clock = &SystemNow;

}  // namespace

std::int64_t Now() { return g_clock(); }

void SetClock(ClockFn fn) { g_clock = fn != nullptr ? fn : &SystemNow; }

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
