#include "server/recorded_sessions.h"

#include <optional>
#include <utility>

namespace tov {
namespace {

// Sessions that ended this long before the capture's present are of no
// later frame: a replay reads in capture order, and the live view keeps as
// long.
constexpr std::int64_t kEndedRetentionUs = 600LL * 1000000;
constexpr std::int64_t kForgetEveryUs = 60LL * 1000000;

std::optional<std::int64_t> Bound(const std::optional<double>& seconds) {
  return seconds ? std::optional(BoundMicros(*seconds)) : std::nullopt;
}

}  // namespace

RecordedSessions::RecordedSessions(std::unique_ptr<RowTableSource> recording, AccountNames accounts)
    : recording_(std::move(recording)) {
  timeline_.SetAccountNames(std::move(accounts));
  for (const RowTableSource::TimedRow& r : recording_->RowsOf(StateQuery::Sessions)) {
    timeline_.AddRecordedRow(r.row, Bound(r.from), Bound(r.until));
  }
}

void RecordedSessions::Query(StateQuery query, CaptureTime t, RowVisitor& visitor) {
  if (query == StateQuery::Sessions) {
    timeline_.Visit(Micros(t), visitor);
    return;
  }
  recording_->Query(query, t, visitor);
}

void RecordedSessions::NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                                       CaptureTime at) {
  ForgetEndedBefore(Micros(at));
  timeline_.NoteWireSession(session_id, client_ip, name, Micros(at));
}

void RecordedSessions::NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, CaptureTime t) {
  timeline_.NoteWireLogoff(session_id, client_ip, Micros(t));
}

// A long capture of many short sessions must not keep them all.
void RecordedSessions::ForgetEndedBefore(std::int64_t capture_us) {
  if (capture_us - last_forget_us_ < kForgetEveryUs) return;
  last_forget_us_ = capture_us;
  timeline_.Forget(capture_us - kEndedRetentionUs);
}

}  // namespace tov
