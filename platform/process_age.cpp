#include "platform/process_age.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tov::platform {
namespace {

std::optional<double> SecondsSinceBoot() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  if (!(in >> up)) return std::nullopt;
  return up;
}

// Field 22 of /proc/<pid>/stat, in clock ticks after boot. The command name
// (field 2) is in parentheses and may itself hold blanks and parentheses, so
// the fields are counted from the last ")".
std::optional<unsigned long long> StartTicks(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string skip;
  for (int field = 3; field < 22; ++field) {
    if (!(fields >> skip)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<std::int64_t> ProcessAgeSeconds(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto start = StartTicks(pid);
  const auto up = SecondsSinceBoot();
  if (!start || !up || ticks_per_second <= 0) return std::nullopt;
  const double age = *up - static_cast<double>(*start) / static_cast<double>(ticks_per_second);
  return age > 0 ? static_cast<std::int64_t>(age) : 0;
}

}  // namespace tov::platform
