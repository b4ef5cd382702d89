// The sessions of a run that asks no live server: the rows a state timeline
// recorded (none without one), plus the sessions the wire announces, under
// the rules the live view keeps (SessionTimeline). A recording is what the
// server listed, not all that existed: a session it does not list is named
// from the wire, as a live run names it. Tree connects and open files are
// the recording's alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/session_timeline.h"
#include "server/state_source.h"
#include "server/wire_session_notes.h"

namespace tov {

// Not thread-safe: the decision thread alone queries it and tells it what
// the wire showed, in capture order.
class RecordedSessions final : public StateSource, public WireSessionNotes {
 public:
  RecordedSessions(std::unique_ptr<RowTableSource> recording, AccountNames accounts);

  void Query(StateQuery query, CaptureTime t, RowVisitor& visitor) override;
  void NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                       CaptureTime at) override;
  void NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, CaptureTime t) override;

 private:
  void ForgetEndedBefore(std::int64_t capture_us);

  std::unique_ptr<RowTableSource> recording_;
  SessionTimeline timeline_;
  std::int64_t last_forget_us_ = 0;
};

}  // namespace tov
