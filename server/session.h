// Snapshots of the server's SMB sessions, and the client's host name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/direction.h"
#include "common/wtext.h"
#include "server/state_source.h"

namespace tov {

struct SessionRow {
  std::uint64_t SessionId;
  tov::WText<128> ScopeName;
  tov::WText<128> ClusterNodeName;
  tov::WText<128> ClientComputerName;
  tov::WText<128> ClientUserName;
  std::uint64_t NumOpens;
  std::uint64_t SecondsIdle;
  std::uint64_t SecondsExists;
  tov::WText<128> Dialect;
  tov::WText<128> TransportName;
  std::int32_t SmbInstance;
};

// Fills at most `SmbDataMaxCount` rows from the start of `SessionRows`
// with the sessions the source gives for the frame captured at `t`; returns
// the number of rows filled. Rows past that number are not touched.
std::int32_t ListSessionRows(tov::StateSource& source, tov::CaptureTime t, SessionRow* SessionRows,
                                std::int32_t SmbDataMaxCount);

// As ListSessionRows, but only the sessions whose ClientComputerName
// equals `ClientIp` fill the table (the level-5 dump still shows the rows the
// whole snapshot would hold). FindSessionRow finds the same session in
// them, at a cost that does not grow with other clients' sessions, and a
// client is found however many sessions the server lists before it.
std::int32_t ListSessionRowsOfClient(tov::StateSource& source, tov::CaptureTime t, std::u16string_view ClientIp,
                                  SessionRow* SessionRows, std::int32_t SmbDataMaxCount);

// Index of the row of `count` whose ClientComputerName equals `ClientIp` and
// whose SessionId equals the frame's `SessionId` (Samba reports the id as
// the client sees it on the wire); -1 when there is none. Never another
// session of the address: that is another user.
std::int32_t FindSessionRow(const SessionRow* SessionRows, std::int32_t count,
                                 std::u16string_view ClientIp, std::uint64_t SessionId);

// Where client host names come from (a cache, see NameResolver).
class HostNames {
 public:
  // Writes the host name of an address, IPv4 or IPv6 text, into `host` (at
  // most `cap` bytes, NUL included); the empty text when none is known.
  virtual void HostName(const char* address_text, char* host, std::size_t cap) = 0;

 protected:
  ~HostNames() = default;
};

// The host name of the client whose address (IPv4 or IPv6 text) the row's
// ClientComputerName holds, cut to 31 characters; the empty text when it has
// none. The row stays as the source gave it. Without `names` the name is
// looked up at once, uncached.
tov::WText<128> ClientNameOf(tov::HostNames* names, const SessionRow& session, Direction direction);

}  // namespace tov
