// Points the three logs into a scratch folder with a fixed clock for the
// life of the object, and reads them back in the form tests compare.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/console_capture.h"

namespace tov {

namespace test {

class LogFiles {
 public:
  static constexpr std::int64_t kNow = 1700000000;  // 2023/11/14 22:13:20 UTC
  static constexpr char kStamp[] = "[2023/11/14 22:13:20]";

  LogFiles();
  ~LogFiles();

  std::string Debug() const;
  std::string Error() const;
  std::string Data() const;
  // The error log's texts after the time stamp and the "[main][N][Level]: "
  // prefix, each with the level word in front: "Info:1. eth0". Lines of
  // another writer than `writer` are "UNEXPECTED:" and the whole line.
  std::vector<std::string> ErrorTexts(const std::string& writer = "main") const;

  // The file content that these debug-log lines make: stamp, text, CR LF.
  static std::string Stamped(std::initializer_list<const char*> lines);

 private:
  TempDir dir_;
  std::string saved_[3];
};

}  // namespace test

}  // namespace tov
