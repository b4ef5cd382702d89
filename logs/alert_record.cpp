/*
 * Builds the JSON log's Alert record as one line and appends it through the JSON log writer.
 * AppendAlertJson writes the fields in a fixed order, each helper adding its own leading comma
 * after the time field that opens the object. WriteAlertRecord adds the LF.
 */
#include "logs/alert_record.h"

#include <cstdio>

#include "logs/data_log.h"
#include "logs/json_text.h"
#include "logs/logs.h"

namespace tov::logs {
namespace {

// With quoted set, the number is written as a string: session_id 5 gives ,"session_id":"5".
void AppendNumberField(std::string& out, const char* name, unsigned long long value, bool quoted = false) {
  char text[96];
  std::snprintf(text, sizeof text, quoted ? ",\"%s\":\"%llu\"" : ",\"%s\":%llu", name, value);
  out += text;
}

// Fields marked null_when_empty go through AppendJsonTextOrNull, so an unknown user or share is
// told apart from an empty text.
void AppendTextField(std::string& out, const char* name, std::u16string_view value, bool null_when_empty) {
  out += ",\"";
  out += name;
  out += "\":";
  if (null_when_empty) {
    AppendJsonTextOrNull(out, value);
  } else {
    AppendJsonText(out, value);
  }
}

}  // namespace

void AppendAlertJson(const AlertRecord& r, std::string& out) {
  out += "{\"time\":";
  AppendJsonLocalTime(out, r.time_sec, r.time_usec);
  out += ",\"record\":\"Alert\"";
  // A string, as in the data records: 64-bit ids do not survive many readers' numbers.
  AppendNumberField(out, "session_id", r.session_id, true);
  AppendTextField(out, "user", r.user, true);
  AppendTextField(out, "client_ip", r.client_ip, false);
  AppendTextField(out, "client_name", r.client_name, false);
  AppendTextField(out, "server_ip", r.server_ip, false);
  AppendTextField(out, "share", r.share, true);
  AppendTextField(out, "share_path", r.share_path, false);
  AppendNumberField(out, "changes", r.changes);
  AppendNumberField(out, "window_seconds", r.window_seconds);
  AppendNumberField(out, "changes_per_minute", r.changes_per_minute);
  out += '}';
}

// Returns 0 without building the line when no JSON log is set, else JsonPrintLine's result: 1 when
// the append failed.
int WriteAlertRecord(const AlertRecord& record) {
  if (JsonLogPath[0] == '\0') return 0;
  std::string line;
  AppendAlertJson(record, line);
  line += '\n';
  return JsonPrintLine(line);
}

}  // namespace tov::logs
