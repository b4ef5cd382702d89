// The server's tree connects: the share a tree id of a session names, for a
// tree whose connect the capture did not see (made before it began).
#pragma once

#include <cstdint>

#include "common/wtext.h"
#include "server/state_source.h"

namespace tov {

struct TreeConnectRow {
  std::uint64_t SessionId;
  std::uint32_t TreeId;
  tov::WText<384> ShareName;  // the service, as the server names the share
};

// The tree connect the source lists at `t` with the frame's `SessionId` and
// `TreeId` (Samba reports both as the client sees them on the wire), in
// `found`; false when it lists none. Never the tree of another session.
bool FindTreeConnect(tov::StateSource& source, tov::CaptureTime t, std::uint64_t SessionId,
                             std::uint32_t TreeId, TreeConnectRow& found);

}  // namespace tov
