// When a frame was captured: the one time type of everything the capture
// saw, from the follower to the records and the server-state queries.
#pragma once

#include <cstdint>

namespace tov {

struct CaptureTime {
  std::int64_t sec = 0;   // seconds since 1970-01-01 00:00:00 UTC
  std::int32_t usec = 0;  // microseconds, below 1,000,000
};

// A capture time in whole microseconds since the epoch, the unit in which
// times are compared.
inline std::int64_t Micros(CaptureTime t) { return t.sec * 1000000 + t.usec; }

}  // namespace tov
