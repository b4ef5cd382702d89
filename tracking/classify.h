// The access kind of a CREATE or SET_INFO request attributed to an entry,
// the file-level Access record and the last record kept for the next one.
#pragma once

#include <cstdint>
#include <string>

#include "tracking/packet_info.h"
#include "tracking/run_state.h"

// `pkt` is the CREATE or SET_INFO request, `index` its filled entry and
// `sBuffer` its whole file name (a rename after a Delete record rewrites it
// to "old >> new", whole too).
void TOV_AccessClassify(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, std::int32_t index,
                        std::u16string& sBuffer);
