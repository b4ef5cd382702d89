#include "tracking/run_state.h"

namespace {

template <typename T>
bool AllocateZeroed(tov::platform::ZeroedArray<T>& table, std::int32_t& capacity, std::int32_t count) {
  capacity = 0;
  if (!table.Allocate(count > 0 ? static_cast<std::size_t>(count) : 0)) return false;
  capacity = count > 0 ? count : 0;
  return true;
}

}  // namespace

void TOV_RunStateReset(TOV_RunState& run) {
  run.TOV_AccessInfo.ZeroAllInUseOrWaiting();
  run.SmbOpenFileGetCnt = 0;
  run.Last = TOV_LastRecord_ST{};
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

bool TOV_RunStateAllocate(TOV_RunState& run, tov::StateSource& source, std::int32_t sessions, std::int32_t accesses,
                          std::int32_t open_files) {
  run.Source = &source;
  run.AccessDataCnt = 0;
  if (!run.TOV_AccessInfo.Allocate(accesses)) return false;
  run.AccessDataCnt = run.TOV_AccessInfo.size();
  TOV_RunStateReset(run);
  return AllocateZeroed(run.TOV_SmbSession, run.SessionSetupCnt, sessions) &&
         AllocateZeroed(run.TOV_SmbOpenFile, run.SmbOpenFileCnt, open_files);
}
