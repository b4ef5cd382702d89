// What the command handlers share: the matched session of a frame, filling
// an entry from a frame and its session, and the entry's trace lines.
#pragma once

#include <cstdint>

#include "tracking/packet_info.h"
#include "tracking/records.h"
#include "tracking/run_state.h"

namespace tov {

// The session row the capture loop matched for the frame; nullptr when the
// frame names no row of the table.
SessionRow* MatchedSession(const PacketInfo& pkt, RunState& run);

// The keys of the frame's tree: its connection, session and tree id, and
// the MessageId of a TREE_CONNECT, which pairs a request with its answer.
tov::EntryKeys EntryKeysOf(const PacketInfo& pkt);

// SearchAccessTable over the run's table with the frame's keys.
std::int32_t FindEntry(RunState& run, const PacketInfo& pkt, std::int32_t flg);

// A free entry, zeroed, for a new tree. When none is free the table is
// overloaded, not leaking (the entries of ended connections are freed): the
// entry of the connection idle longest is given up for it, counted and said
// once a minute. -1 only when the table has no entries.
std::int32_t ClaimEntry(const PacketInfo& pkt, RunState& run);

// What the server's list of tree connects says of a tree whose connect the
// capture did not see.
enum class ListedTree : std::uint8_t {
  None,   // it lists no such tree of the session
  Pipe,   // a connection to IPC$: kept as a named-pipe tree, no entry
  Share,  // an entry in use was made for it
};

// Looks the frame's session id and tree id up in the tree connects the
// server listed at the frame's time (never waiting for a query) and, for a
// share, makes the entry its TREE_CONNECT would have made: in use, the
// share's network path "\\server\share\" with the server's address from
// the frame, the frame's endpoints, the session's user. No record is
// written: the connect happened before. `index` is the entry made.
ListedTree TreeListedByServer(const PacketInfo& pkt, RunState& run, std::int32_t& index);

// Sets State, the header keys, the endpoint texts, the client's host name
// the session's attributes and the time seen; SharePath is left as it is.
void FillEntry(AccessEntry& entry, AccessState state, const PacketInfo& pkt,
               const SessionRow& session, const tov::WText<128>& client_name);

// The eleven field lines "TOV_AccessInfo[%d].ProcessId=" to ".SharePath=",
// written at trace level `level`.
void TraceEntryFields(int level, std::int32_t index, const AccessEntry& entry);

inline RecordTime RecordTimeOf(const PacketInfo& pkt) {
  return {pkt.TimeText, pkt.PacketUsec, pkt.PacketTime};
}

}  // namespace tov
