#include "logs/record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>

#include "common/utf.h"
#include "logs/data_log.h"
#include "logs/json_text.h"
#include "logs/logs.h"
#include "platform/clock.h"

namespace tov::logs {

namespace {

using Parts = std::initializer_list<std::u16string_view>;

// Reused per thread, so that a record costs no allocation once they have
// grown to the longest line.
thread_local std::u16string t_units;
thread_local std::string t_csv;
thread_local std::string t_json;

void AppendUtf8(std::u16string_view units, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 3 * units.size() + 1);
  out.resize(at + tov::Utf16ToUtf8(units, out.data() + at, out.size() - at));
}

// `fmt` holds one %llu and at most a field name around it.
void AppendNumber(std::string& out, const char* fmt, unsigned long long v) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, fmt, v);
  out.append(text, std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, sizeof text - 1));
}

// ---- CSV

// Names reach the data log as clients sent them; a line end inside one
// would forge a record. Readers that honour Unicode line breaks also split
// at NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
constexpr bool SplitsALine(char16_t c) {
  return c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// One field made of `parts`, quoted only where RFC 4180 needs it, so that
// every field that needed no quotes is written as it always was.
void AppendCsvText(std::string& out, Parts parts) {
  t_units.clear();
  bool quoted = false;
  for (const std::u16string_view part : parts) {
    for (char16_t c : part) {
      if (SplitsALine(c)) c = u'?';
      if (c == u',' || c == u'"') quoted = true;
      if (c == u'"') t_units += u'"';
      t_units += c;
    }
  }
  if (quoted) out += '"';
  AppendUtf8(t_units, out);
  if (quoted) out += '"';
}

// The columns in order; the share-level console echo has no kind column.
void AppendCsvFields(const Record& r, bool kind_column, std::string& out) {
  AppendCsvText(out, {r.TimeText});
  char usec[16];
  std::snprintf(usec, sizeof usec, ".%.6d,", r.PacketUsec);
  out += usec;
  out += r.Level == RecordLevel::Connect ? "Connect," : "Access,";
  AppendNumber(out, "%llu,", r.ProcessId);
  AppendNumber(out, "%llu,", r.SessionId);
  if (r.Level != RecordLevel::Connect) AppendNumber(out, "%llu", r.TreeId);
  for (const std::u16string_view text : {r.ServerIp, r.ServerPort, r.ClientIp, r.ClientPort, r.ClientComputerName,
                                         r.ClientUserName}) {
    out += ',';
    AppendCsvText(out, {text});
  }
  AppendNumber(out, ",%llu", r.SecondsIdle);
  AppendNumber(out, ",%llu,", r.SecondsExists);
  if (kind_column) {
    AppendCsvText(out, {r.AccessKind});
    out += ',';
  }
  AppendCsvText(out, {r.SharePath, r.Name});
}

void Echo(const Record& r, std::string_view line) {
  if (r.Level != RecordLevel::Share) {
    ConsolePrint("> %.*s\n", static_cast<int>(line.size() - 2), line.data());
    return;
  }
  std::string echo;
  AppendCsvFields(r, false, echo);
  ConsolePrint("> %s\n", echo.c_str());
}

// ---- JSON

void AppendJsonString(std::string& out, Parts parts) {
  t_units.clear();
  for (const std::u16string_view part : parts) {
    for (const char16_t c : part) {
      switch (c) {
        case u'"': t_units += u"\\\""; break;
        case u'\\': t_units += u"\\\\"; break;
        case u'\n': t_units += u"\\n"; break;
        case u'\r': t_units += u"\\r"; break;
        case u'\t': t_units += u"\\t"; break;
        default:
          // LINE and PARAGRAPH SEPARATOR are valid in JSON but end a line
          // for JavaScript and some shippers: escaped like the controls.
          if (c < 0x20 || c == 0x2028 || c == 0x2029) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            for (const char* e = esc; *e != '\0'; ++e) t_units += static_cast<char16_t>(*e);
          } else {
            t_units += c;
          }
      }
    }
  }
  out += '"';
  AppendUtf8(t_units, out);
  out += '"';
}

void AppendJsonOptional(std::string& out, std::u16string_view text) {
  if (text.empty()) {
    out += "null";
  } else {
    AppendJsonString(out, {text});
  }
}

// Names the program itself gives: plain ASCII, nothing to escape.
void AppendJsonAscii(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// A port as a number; null when the text is not one.
void AppendJsonPort(std::string& out, std::u16string_view text) {
  unsigned long port = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (const char16_t c : text) {
    digits = digits && c >= u'0' && c <= u'9';
    port = port * 10 + (c - u'0');
  }
  if (digits && port <= 65535) {
    AppendNumber(out, "%llu", port);
  } else {
    out += "null";
  }
}

// RFC 3339 local time with microseconds and the offset from UTC.
void AppendJsonTime(std::string& out, std::int64_t sec, std::int32_t usec) {
  std::tm tm{};
  char date[40];
  if (!tov::platform::LocalCalendar(sec, tm) || std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0) {
    out += "null";
    return;
  }
  const long offset = tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[80];
  std::snprintf(text, sizeof text, "\"%s.%06d%c%02ld:%02ld\"", date, usec, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  out += text;
}

void AppendJsonLine(const Record& r, std::string& out) {
  out += "{\"time\":";
  AppendJsonTime(out, r.PacketTime, r.PacketUsec);
  out += r.Level == RecordLevel::Connect ? ",\"record\":\"Connect\"" : ",\"record\":\"Access\"";
  AppendNumber(out, ",\"process_id\":%llu", r.ProcessId);
  // As a string: 64-bit ids do not survive the double or signed 64-bit
  // numbers of many JSON readers and log stores.
  AppendNumber(out, ",\"session_id\":\"%llu\"", r.SessionId);
  if (r.Level == RecordLevel::Connect) {
    out += ",\"tree_id\":null";
  } else {
    AppendNumber(out, ",\"tree_id\":%llu", r.TreeId);
  }
  out += ",\"server_ip\":";
  AppendJsonString(out, {r.ServerIp});
  out += ",\"server_port\":";
  AppendJsonPort(out, r.ServerPort);
  out += ",\"client_ip\":";
  AppendJsonString(out, {r.ClientIp});
  out += ",\"client_port\":";
  AppendJsonPort(out, r.ClientPort);
  out += ",\"client_name\":";
  AppendJsonString(out, {r.ClientComputerName});
  // Null, not "", when no source named the session's user: a query for
  // records without a user finds them.
  out += ",\"user\":";
  AppendJsonOptional(out, r.ClientUserName);
  AppendNumber(out, ",\"seconds_idle\":%llu", r.SecondsIdle);
  AppendNumber(out, ",\"seconds_exists\":%llu", r.SecondsExists);
  out += ",\"kind\":";
  AppendJsonOptional(out, r.AccessKind);
  out += ",\"path\":";
  AppendJsonString(out, {r.SharePath, r.Name});
  out += ",\"share\":";
  AppendJsonOptional(out, r.Share);
  out += ",\"file\":";
  AppendJsonOptional(out, r.File);
  out += ",\"rename_to\":";
  AppendJsonOptional(out, r.RenameTo);
  out += ",\"status\":";
  AppendJsonAscii(out, r.Status);
  out += ",\"create_action\":";
  AppendJsonAscii(out, r.CreateAction);
  out += "}\n";
}

}  // namespace

int WriteRecord(const Record& record) {
  int result = 0;
  if (!record.Refused || !SkipRefusedRequests) {
    t_csv.clear();
    AppendCsvFields(record, true, t_csv);
    t_csv += "\r\n";
    if (TraceOn(5)) Echo(record, t_csv);
    result = tov::logs::DataPrintLine(t_csv, record.PacketTime * 1000000 + record.PacketUsec);
  }
  if (JsonLogPath[0] != '\0') {
    t_json.clear();
    AppendJsonLine(record, t_json);
    tov::logs::JsonPrintLine(t_json);
  }
  return result;
}

void AppendJsonText(std::string& out, std::u16string_view text) { AppendJsonString(out, {text}); }
void AppendJsonTextOrNull(std::string& out, std::u16string_view text) { AppendJsonOptional(out, text); }
void AppendJsonLocalTime(std::string& out, std::int64_t sec, std::int32_t usec) { AppendJsonTime(out, sec, usec); }

}  // namespace tov::logs
