// libFuzzer target over the handling of one frame. Logs and console go to
// /dev/null; every trace level is reachable through the first input byte.
#include <cstdio>
#include <cstring>

#include "fuzz/frame_input.h"
#include "logs/logs.h"

namespace {

tov::RowTableSource g_source;
TOV_RunState g_run;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char* path : {LOG_FILE, ERR_LOG_FILE, DATA_LOG_FILE}) std::snprintf(path, kPathBufSize, "/dev/null");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  tovfuzz::AddClientSession(g_source);
  return TOV_RunStateAllocate(g_run, g_source, 64, 64, 64) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovfuzz::HandleFuzzInput(data, size, g_run);
  return 0;
}
