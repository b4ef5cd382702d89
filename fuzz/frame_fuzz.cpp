// libFuzzer target over the capture: a sequence of frames of one connection
// through the stream follower and the message handling. Logs and console go
// to /dev/null; every trace level is reachable through the first input byte.
#include <cstdio>
#include <cstring>

#include "fuzz/frame_input.h"
#include "logs/logs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (char* path : {tov::logs::DebugLogPath, tov::logs::ErrorLogPath, tov::logs::DataLogPath}) std::snprintf(path, tov::kPathBufSize, "/dev/null");
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tov::fuzz::HandleFuzzInput(data, size);
  return 0;
}
