/*
 * Sizes a run's three tables and brings what the run remembers back to empty, keeping the
 * allocated tables for reuse.
 */
#include "tracking/run_state.h"

namespace tov {

namespace {

template <typename T>
bool AllocateZeroed(tov::platform::ZeroedArray<T>& table, std::int32_t& capacity, std::int32_t count) {
  // The capacity stays 0 unless the allocation succeeds, so a failed table reports no rows.
  capacity = 0;
  if (!table.Allocate(count > 0 ? static_cast<std::size_t>(count) : 0)) return false;
  capacity = count > 0 ? count : 0;
  return true;
}

}  // namespace

void ResetRunState(RunState& run) {
  run.AccessEntries.ZeroAllInUseOrWaiting();
  run.SmbOpenFileGetCnt = 0;
  run.Last = LastRecord{};
  run.PipeTrees.Clear();
  run.ConnectionSessions.Clear();
  run.EncryptedSessionsNamed.clear();
  run.NotActedOn = {};
  run.ConnectionsClosed = 0;
  run.RequestsWithoutUser = 0;
  run.TakeOvers = {};
  run.UnknownTrees = {};
  run.MassChanges.Clear();
}

bool AllocateRunState(RunState& run, tov::StateSource& source, std::int32_t sessions, std::int32_t accesses,
                          std::int32_t open_files) {
  run.Source = &source;
  run.AccessDataCnt = 0;
  // AccessDataCnt stays 0 on failure and takes the table's own size on success.
  if (!run.AccessEntries.Allocate(accesses)) return false;
  run.AccessDataCnt = run.AccessEntries.size();
  // The reset comes after the access table exists, since it zeroes that table's entries.
  ResetRunState(run);
  // The && stops at the first table that fails, so the open-file rows are then left unallocated.
  return AllocateZeroed(run.SessionRows, run.SessionSetupCnt, sessions) &&
         AllocateZeroed(run.OpenFileRows, run.SmbOpenFileCnt, open_files);
}

}  // namespace tov
