#include "tracking/run_state.h"

#include <new>

namespace {

template <typename T>
bool AllocateZeroed(std::unique_ptr<T[]>& table, std::int32_t& capacity, std::int32_t count) {
  capacity = count > 0 ? count : 0;
  table.reset(new (std::nothrow) T[capacity > 0 ? capacity : 1]());
  return table != nullptr;
}

}  // namespace

bool TOV_RunStateAllocate(TOV_RunState& run, tov::StateSource& source, std::int32_t sessions, std::int32_t accesses,
                          std::int32_t open_files) {
  run.Source = &source;
  run.SmbOpenFileGetCnt = 0;
  run.Last = TOV_LastRecord_ST{};
  run.EncryptedSessionsNamed.clear();
  run.TransformMessages = 0;
  return AllocateZeroed(run.TOV_SmbSession, run.SessionSetupCnt, sessions) &&
         AllocateZeroed(run.TOV_AccessInfo, run.AccessDataCnt, accesses) &&
         AllocateZeroed(run.TOV_SmbOpenFile, run.SmbOpenFileCnt, open_files);
}
