// What the log tests share.
#pragma once

#include <cstdio>
#include <string>

#include "logs/data_log.h"
#include "logs/logs.h"
#include "support/console_capture.h"

namespace tov {

namespace test {

// A run of record-log failures is said when it starts; a run that an
// earlier test of this process left open ends here, with its reports kept
// out of the test's logs and console, so that each test sees its own runs.
inline void EndEarlierRecordLogFailures() {
  TempDir scratch;
  char* const paths[] = {logs::ErrorLogPath, logs::DataLogPath, logs::JsonLogPath};
  const std::string saved[] = {logs::ErrorLogPath, logs::DataLogPath, logs::JsonLogPath};
  for (char* path : paths) std::snprintf(path, logs::kLogPathSize, "%s", scratch.File("earlier.log").c_str());
  ConsoleOf([] {
    logs::DataPrint(u"");
    tov::logs::JsonPrintLine("");
  });
  for (int i = 0; i < 3; ++i) std::snprintf(paths[i], logs::kLogPathSize, "%s", saved[i].c_str());
}

}  // namespace test

}  // namespace tov
