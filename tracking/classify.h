// The access kind of a CREATE or SET_INFO request attributed to an entry,
// the file-level Access record and the last record kept for the next one.
#pragma once

#include <cstdint>
#include <string>

#include "server/file_probe.h"
#include "tracking/packet_info.h"
#include "tracking/run_state.h"

namespace tov {

// `pkt` is the CREATE or SET_INFO request, `index` its filled entry and
// `sBuffer` its whole file name (a rename after a Delete record rewrites it
// to "old >> new", whole too).
void ClassifyAccess(const PacketInfo& pkt, RunState& run, std::int32_t index,
                        std::u16string& sBuffer);

// What a client did with a file, judged from its time stamps against the
// time of its request: View when it was last written at or before the
// request, Write when written after it, New when all three times agree.
std::int32_t AccessKindOfTimes(const ProbedTimes& times, std::int64_t in_time);
// The same for the file at `path`, probed now; Delete when it is gone.
std::int32_t AccessKindOfFile(const char16_t* path, std::int64_t in_time);

}  // namespace tov
