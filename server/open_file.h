// Snapshots of the server's open files.
#pragma once

#include <cstdint>

#include "common/wtext.h"
#include "server/state_source.h"

namespace tov {

struct OpenFileRow {
  std::uint64_t FileId;
  std::int32_t SmbInstance;
  std::uint64_t SessionId;
  tov::WText<128> ScopeName;
  tov::WText<128> ClusterNodeName;
  tov::WText<384> Path;
  tov::WText<384> ShareRelativePath;
  tov::WText<128> ClientComputerName;
  tov::WText<128> ClientUserName;
  std::int32_t Permissions;
  std::int32_t Locks;
  std::int32_t ContinuouslyAvailable;
  std::int32_t Encrypted;
  std::int32_t Signed;
};

// Fills at most `SmbDataMaxCount` rows from the start of `OpenFileRows`;
// returns the number of rows filled. Rows past that number are not touched.
std::int32_t ListOpenFileRows(tov::StateSource& source, tov::CaptureTime t, OpenFileRow* OpenFileRows,
                                 std::int32_t SmbDataMaxCount);

}  // namespace tov
