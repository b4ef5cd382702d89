// Where a file-level record meets the mass-change watch: which records are
// changes, and who their session is when one crosses the line.
#pragma once

#include <cstdint>

#include "tracking/packet_info.h"
#include "tracking/run_state.h"

namespace tov {

// Counts the record just written for `entry` (of access kind `kind`, for
// the request `pkt`) when it is a change: a Delete, Rename, Write or New the
// server did not refuse, and not a Rename joined to the Delete before it.
void CountFileChange(RunState& run, const AccessEntry& entry, std::int32_t kind, bool joined_rename,
                     const PacketInfo& pkt);

}  // namespace tov
