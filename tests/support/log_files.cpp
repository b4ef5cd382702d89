/*
 * While a LogFiles object lives, the three global log path buffers point into its scratch folder
 * and the clock always returns kNow. The destructor puts the saved paths back and calls SetClock
 * with nullptr. The readers return each file whole, and ErrorTexts turns error-log lines into
 * short strings tests can compare.
 */
#include "support/log_files.h"

#include <cstring>
#include <regex>
#include <sstream>

#include "app/options.h"
#include "platform/clock.h"

namespace tov {

namespace test {

namespace {

// Index i pairs a path buffer with kNames[i] and saved_[i]; Debug, Error and Data read indexes 0,
// 1 and 2.
char* const kPaths[3] = {logs::DebugLogPath, logs::ErrorLogPath, logs::DataLogPath};
const char* const kNames[3] = {"debug.log", "error.log", "data.log"};

std::int64_t FixedNow() { return LogFiles::kNow; }

}  // namespace

LogFiles::LogFiles() {
  for (int i = 0; i < 3; ++i) {
    saved_[i] = kPaths[i];
    // snprintf cuts a path longer than kPathBufSize - 1 characters.
    std::snprintf(kPaths[i], kPathBufSize, "%s", dir_.File(kNames[i]).c_str());
  }
  tov::platform::SetClock(&FixedNow);
}

LogFiles::~LogFiles() {
  for (int i = 0; i < 3; ++i) std::snprintf(kPaths[i], kPathBufSize, "%s", saved_[i].c_str());
  tov::platform::SetClock(nullptr);
}

std::string LogFiles::Debug() const { return ReadFile(dir_.File(kNames[0])); }
std::string LogFiles::Error() const { return ReadFile(dir_.File(kNames[1])); }
std::string LogFiles::Data() const { return ReadFile(dir_.File(kNames[2])); }

std::vector<std::string> LogFiles::ErrorTexts(const std::string& writer) const {
  // The writer text goes into the pattern as it is. getline leaves the trailing CR, which the
  // pattern requires: "[2023/11/14 22:13:20][main][1][Info]: 1. eth0\r" gives "Info:1. eth0".
  const std::regex line(R"(^\[[0-9/: ]+\]\[)" + writer + R"(\]\[[0-9]+\]\[(Info|Warn|Err)\]: (.*)\r$)");
  std::vector<std::string> texts;
  std::istringstream in(Error());
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    texts.push_back(std::regex_match(l, m, line) ? m[1].str() + ":" + m[2].str() : "UNEXPECTED:" + l);
  }
  return texts;
}

std::string LogFiles::Stamped(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    std::string text = l;
    // Only a final newline becomes CR LF; a line without one gets the stamp and its text alone.
    if (!text.empty() && text.back() == '\n') text.replace(text.size() - 1, 1, "\r\n");
    out += kStamp + text;
  }
  return out;
}

}  // namespace test

}  // namespace tov
