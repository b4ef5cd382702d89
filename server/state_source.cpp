/*
 * Rounds row bounds to microseconds and visits the in-memory rows whose window holds a frame's
 * capture time.
 */
#include "server/state_source.h"

#include <algorithm>

namespace tov {

std::int64_t BoundMicros(double seconds) {
  constexpr double kLimit = 9.2e18;
  // Rounds half away from zero; the clamp keeps the cast within the range of int64.
  const double us = std::clamp(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5), -kLimit, kLimit);
  return static_cast<std::int64_t>(us);
}

void RowTableSource::Query(StateQuery query, CaptureTime t, RowVisitor& visitor) {
  const std::int64_t at = Micros(t);
  for (const TimedRow& r : Rows(query)) {
    if (r.from && at < BoundMicros(*r.from)) continue;
    if (r.until && at >= BoundMicros(*r.until)) continue;
    if (!visitor.Row(r.row)) return;
  }
}

}  // namespace tov
