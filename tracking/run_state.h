// What a capture run keeps from frame to frame: the three tables sized by
// the settings, the last open-file snapshot's row count, the trees that are
// connections to named pipes, the last file-level record, and the buffers a
// request's whole names are worked in. Allocated once when logging starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/reasons.h"
#include "platform/zeroed_pages.h"
#include "server/open_file.h"
#include "server/session.h"
#include "server/state_source.h"
#include "tracking/access_table.h"
#include "tracking/connection_sessions.h"
#include "tracking/mass_change.h"
#include "tracking/pipe_trees.h"

namespace tov {

// A file name as the protocol allows it: up to 32,767 UTF-16 units, kept
// whole, so that a record never names a path the client did not ask for.
constexpr std::size_t kWholeNameMaxUnits = 32767;

struct LastRecord {
  AccessEntry Entry;
  std::u16string sBufferTmp;
  std::int32_t FileAccessStatusNpTmp;
};

// Something that happens often enough to flood the error log: counted in
// all, and said in one Warn line a minute (of capture time, so that a replay
// says the same), with how many happened since the last such line.
struct MinuteNotice {
  std::uint64_t total = 0;
  std::uint64_t unsaid = 0;  // since the last line, this one included
  std::optional<std::int64_t> said_at;

  // Counts one at capture second `now`; true when a line is due. The line
  // is then to report `unsaid` and call Said.
  bool Count(std::int64_t now) {
    ++total;
    ++unsaid;
    return !said_at || now < *said_at || now - *said_at >= 60;
  }
  void Said(std::int64_t now) {
    said_at = now;
    unsaid = 0;
  }
};

struct RunState {
  tov::StateSource* Source = nullptr;
  tov::HostNames* Names = nullptr;  // client host names; none: looked up at once, uncached

  tov::platform::ZeroedArray<SessionRow> SessionRows;
  std::int32_t SessionSetupCnt = 0;
  AccessTable AccessEntries;
  std::int32_t AccessDataCnt = 0;
  tov::platform::ZeroedArray<OpenFileRow> OpenFileRows;
  std::int32_t SmbOpenFileCnt = 0;
  std::int32_t SmbOpenFileGetCnt = 0;  // rows of the last open-file snapshot

  tov::PipeTrees PipeTrees;
  tov::ConnectionSessions ConnectionSessions;
  LastRecord Last{};

  // Reused from request to request, so that whole names cost no allocation
  // once the buffers have grown: the request's file name, and the paths
  // built from it.
  std::u16string sBuffer;
  std::u16string sAccessFullPath;

  // Sessions already named in the error log for sending encrypted messages.
  std::unordered_set<std::uint64_t> EncryptedSessionsNamed;
  // Messages not acted on, by reason, and connections whose end was heard.
  tov::ReasonCounts NotActedOn;
  std::uint64_t ConnectionsClosed = 0;
  // Requests decided for a session whose user neither the server nor the
  // wire named: their records have an empty user.
  std::uint64_t RequestsWithoutUser = 0;
  // Entries a full table gave up for new trees.
  MinuteNotice TakeOvers;
  // File requests on trees that no source knows: neither probed nor recorded.
  MinuteNotice UnknownTrees;
  // Sessions changing more files a minute than the settings allow.
  tov::MassChanges MassChanges;
};

// Sizes and zeroes the three tables with the given entry counts (a negative
// count counts as 0; memory is taken only as rows are written) and resets
// the last record and the pipe trees. False when the address space cannot
// be had.
// Back to the state AllocateRunState leaves, keeping the tables and
// their memory: every entry free, nothing remembered, nothing counted.
void ResetRunState(RunState& run);

bool AllocateRunState(RunState& run, tov::StateSource& source, std::int32_t sessions, std::int32_t accesses,
                          std::int32_t open_files);

}  // namespace tov
