#include "server/state_source.h"

#include <algorithm>

namespace tov {

void RowTableSource::Query(StateQuery query, CaptureTime t, RowVisitor& visitor) {
  // Compared in whole microseconds, so that bounds written with fractions
  // behave exactly at the frame's time stamp. Bounds beyond any capture time
  // are held at the ends of the range rather than converted out of it.
  const auto micros = [](double seconds) {
    constexpr double kLimit = 9.2e18;
    const double us = std::clamp(seconds * 1e6 + (seconds >= 0 ? 0.5 : -0.5), -kLimit, kLimit);
    return static_cast<std::int64_t>(us);
  };
  const std::int64_t at = Micros(t);
  for (const TimedRow& r : Rows(query)) {
    if (r.from && at < micros(*r.from)) continue;
    if (r.until && at >= micros(*r.until)) continue;
    if (!visitor.Row(r.row)) return;
  }
}

}  // namespace tov
