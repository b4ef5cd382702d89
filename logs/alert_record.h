// The JSON log's Alert record: a session that changed more files within a
// minute than the settings allow. Written beside the data records in the
// JSON log only: the data log keeps its fifteen columns and its kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tov::logs {

struct AlertRecord {
  std::int64_t time_sec = 0;  // capture time of the change that crossed the line
  std::int32_t time_usec = 0;
  std::uint64_t session_id = 0;
  std::u16string_view user;         // empty: not known (null)
  std::u16string_view client_ip;
  std::u16string_view client_name;  // empty when not known
  std::u16string_view server_ip;
  std::u16string_view share;        // the share's name; empty: not known (null)
  std::u16string_view share_path;   // its local folder, or its network path
  std::uint32_t changes = 0;        // in the window, the one that crossed included
  std::uint32_t window_seconds = 0;
  std::uint32_t changes_per_minute = 0;  // the line
};

// One JSON line `{"time":...,"record":"Alert",...}` in the JSON log when
// JsonLogPath names one; 0 also when none is set, 1 when it was lost.
int WriteAlertRecord(const AlertRecord& record);

// The line itself, without its LF (tests, and the writer above).
void AppendAlertJson(const AlertRecord& record, std::string& out);

}  // namespace tov::logs
