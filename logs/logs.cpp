#include "logs/logs.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "platform/clock.h"
#include "platform/file_append.h"

char16_t PRN_BUF[PRN_BUF_SIZE];

namespace {

// A UTF-8 byte takes at most three per UTF-16 unit, so this holds more than
// PRN_BUF can take: the cut always happens at PRN_BUF's capacity.
std::array<char, 4 * PRN_BUF_SIZE> g_format_bytes;

constexpr std::size_t kStampSize = 32;

void FormatStamp(char (&stamp)[kStampSize]) {
  std::tm tm{};
  stamp[0] = '\0';
  if (tov::platform::LocalCalendar(tov::platform::Now(), tm)) {
    std::strftime(stamp, sizeof stamp, "[%Y/%m/%d %H:%M:%S]", &tm);
  }
}

// Writes UTF-8 of `text` into `out` with every "\n" as CR LF; returns the
// bytes written. `out` must hold 3 bytes per unit.
std::size_t EncodeLine(std::u16string_view text, char* out) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find(u'\n', start);
    const std::size_t end = nl == std::u16string_view::npos ? text.size() : nl;
    n += tov::Utf16ToUtf8(text.substr(start, end - start), out + n, 3 * (end - start) + 1);
    if (nl == std::u16string_view::npos) break;
    out[n++] = '\r';
    out[n++] = '\n';
    start = nl + 1;
  }
  return n;
}

bool WriteLogLine(const char* path, const char16_t* text, bool stamped, bool sync) {
  char stamp[kStampSize] = "";
  if (stamped) FormatStamp(stamp);
  const std::u16string_view body(text);
  const std::size_t stamp_len = std::char_traits<char>::length(stamp);
  const std::size_t worst = stamp_len + 3 * body.size() + 1;

  std::array<char, 8192> small;
  std::string large;
  char* out = small.data();
  if (worst > small.size()) {
    large.resize(worst);
    out = large.data();
  }
  std::copy(stamp, stamp + stamp_len, out);
  const std::size_t n = stamp_len + EncodeLine(body, out + stamp_len);
  return tov::platform::AppendToFile(path, out, n, sync);
}

// A writer that cannot open its log reports to another log, whose own
// failure would report back: one level of reporting ends the chain.
int g_report_depth = 0;

struct ReportScope {
  ReportScope() { ++g_report_depth; }
  ~ReportScope() { --g_report_depth; }
};

void FormatOpenFailure(const char* writer, int line, const char* path, const char* bang) {
  PrnFormat("[%s][%d][Err]: file open error%s [%s]\n", writer, line, bang, path);
}

}  // namespace

const char16_t* PrnFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(g_format_bytes.data(), g_format_bytes.size(), fmt, args);
  va_end(args);
  const std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), g_format_bytes.size() - 1);
  tov::Utf8ToUtf16(std::string_view(g_format_bytes.data(), len), PRN_BUF, PRN_BUF_SIZE);
  return PRN_BUF;
}

void ConsoleWrite(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void ConsolePrint(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stdout, fmt, args);
  va_end(args);
  std::fflush(stdout);
}

int LOG_PRINT(const char16_t* log_txt) {
  if (WriteLogLine(LOG_FILE, log_txt, true, false)) return 0;
  if (g_report_depth == 0) {
    ReportScope scope;
    FormatOpenFailure("LOG_PRINT", __LINE__, LOG_FILE, "!!");
    ERR_LOG_PRINT(PRN_BUF);
  }
  return 1;
}

int ERR_LOG_PRINT(const char16_t* err_txt) {
  if (WriteLogLine(ERR_LOG_FILE, err_txt, true, false)) return 0;
  if (g_report_depth == 0) {
    ReportScope scope;
    FormatOpenFailure("ERR_LOG_PRINT", __LINE__, ERR_LOG_FILE, "!!");
    LOG_PRINT(PRN_BUF);
  }
  return 1;
}

int DATA_PRINT(const char16_t* data_txt) {
  // A record must survive a crash or power loss once it is reported written.
  if (WriteLogLine(DATA_LOG_FILE, data_txt, false, true)) return 0;
  if (g_report_depth == 0) {
    ReportScope scope;
    FormatOpenFailure("DATA_PRINT", __LINE__, DATA_LOG_FILE, " !!");
    // Inside the report the debug log does not report its own failure, so
    // the buffer still holds this report when the error log gets it.
    LOG_PRINT(PRN_BUF);
    ERR_LOG_PRINT(PRN_BUF);
  }
  return 1;
}
