// The JSON log's value formats, for records other than the data records:
// strings escaped as the data records' are, and their RFC 3339 local time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tov::logs {

// A JSON string of `text` (UTF-16), escaped as JSON requires, plus U+2028
// and U+2029, which end a line for some readers.
void AppendJsonText(std::string& out, std::u16string_view text);
// The same, or null when `text` is empty.
void AppendJsonTextOrNull(std::string& out, std::u16string_view text);
// "2026-12-13T15:10:47.621727+01:00" (quoted), or null when the local
// calendar cannot hold the time.
void AppendJsonLocalTime(std::string& out, std::int64_t sec, std::int32_t usec);

}  // namespace tov::logs
