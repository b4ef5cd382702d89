// What a capture run keeps from frame to frame: the three tables sized by
// the settings, the last open-file snapshot's row count, and the last
// file-level record. Allocated once when logging starts.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wtext.h"
#include "server/open_file.h"
#include "server/session.h"
#include "server/state_source.h"
#include "tracking/access_table.h"

struct TOV_LastRecord_ST {
  TOV_AccessInfo_ST TOV_AccessInfoTmp;
  tov::WText<384> sBufferTmp;
  std::int32_t FileAccessStatusNpTmp;
};

struct TOV_RunState {
  tov::StateSource* Source = nullptr;
  tov::HostNames* Names = nullptr;  // client host names; none: looked up at once, uncached

  std::unique_ptr<TOV_SmbSession_ST[]> TOV_SmbSession;
  std::int32_t SessionSetupCnt = 0;
  std::unique_ptr<TOV_AccessInfo_ST[]> TOV_AccessInfo;
  std::int32_t AccessDataCnt = 0;
  std::unique_ptr<TOV_SmbOpenFile_ST[]> TOV_SmbOpenFile;
  std::int32_t SmbOpenFileCnt = 0;
  std::int32_t SmbOpenFileGetCnt = 0;  // rows of the last open-file snapshot

  TOV_LastRecord_ST Last{};
};

// Allocates and zeroes the three tables with the given entry counts (a
// negative count counts as 0) and resets the last record. False when the
// memory cannot be had.
bool TOV_RunStateAllocate(TOV_RunState& run, tov::StateSource& source, std::int32_t sessions, std::int32_t accesses,
                          std::int32_t open_files);
