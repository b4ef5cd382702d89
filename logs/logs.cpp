#include "logs/logs.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/utf.h"
#include "platform/clock.h"
#include "platform/file_append.h"

namespace tov::logs {

char DebugLogPath[kLogPathSize] = "TOVagentDBG.log";
char ErrorLogPath[kLogPathSize] = "TOVagentERR.log";
char DataLogPath[kLogPathSize] = "TOVagent.log";
char JsonLogPath[kLogPathSize] = "";
bool SkipRefusedRequests = false;

char16_t MainThreadBuffer[kFormatBufferSize];

namespace detail {
std::atomic<int> g_trace_level{0};
}

namespace {

// Static initialisation runs on the main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();

// A UTF-8 byte takes at most three per UTF-16 unit, so the bytes hold more
// than the units can take: the cut always happens at kFormatBufferSize.
struct FormatSpace {
  std::array<char, 4 * kFormatBufferSize> bytes;
  std::array<char16_t, kFormatBufferSize> units;
};
thread_local FormatSpace t_format;

char16_t* FormatBuffer() {
  return std::this_thread::get_id() == g_main_thread ? MainThreadBuffer : t_format.units.data();
}

constexpr std::size_t kStampSize = 32;

// The stamp of the second the calling thread last stamped a line in: a
// busy log writes many lines a second, each would convert the same time.
struct StampOfSecond {
  std::optional<std::int64_t> second;
  char text[kStampSize] = "";
};
thread_local StampOfSecond t_stamp;

const char* Stamp() {
  const std::int64_t now = tov::platform::Now();
  if (t_stamp.second == now) return t_stamp.text;
  std::tm tm{};
  t_stamp.text[0] = '\0';
  if (tov::platform::LocalCalendar(now, tm)) std::strftime(t_stamp.text, kStampSize, "[%Y/%m/%d %H:%M:%S]", &tm);
  t_stamp.second = now;
  return t_stamp.text;
}

}  // namespace

void EncodeLine(std::u16string_view text, std::string& out) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find(u'\n', start);
    const std::size_t end = nl == std::u16string_view::npos ? text.size() : nl;
    const std::size_t at = out.size();
    out.resize(at + 3 * (end - start) + 1);
    out.resize(at + tov::Utf16ToUtf8(text.substr(start, end - start), out.data() + at, out.size() - at));
    if (nl == std::u16string_view::npos) break;
    out += "\r\n";
    start = nl + 1;
  }
}

namespace {

// The debug and the error log: one open file each, shared by the threads,
// and the lines not written yet, in the order they came.
struct TextLog {
  std::mutex lock;
  tov::platform::AppendFile file;
  std::string held;
};

TextLog& DebugLog() {
  static TextLog* log = new TextLog;  // never destroyed: threads may log during exit
  return *log;
}

TextLog& ErrorLog() {
  static TextLog* log = new TextLog;
  return *log;
}

// The encoded line, kept per thread so that its memory is reused.
thread_local std::string t_line;

// Set on a thread while a HoldDebugLines lives there.
thread_local bool t_holding_debug_lines = false;

// Enough lines of a busy batch for one write, little enough that a stop
// never waits on it.
constexpr std::size_t kHeldBytesPerWrite = 64 * 1024;

// One write of all held lines, with one look whether the log was moved away
// for all of them. False when the log cannot be opened: the held lines are
// lost. A failed write loses them silently: these logs have no other place
// to say so.
bool WriteHeld(TextLog& log, const char* path) {
  const bool open = log.file.IsCurrent(path) || log.file.Open(path) == 0;
  if (open) (void)log.file.Append(log.held.data(), log.held.size());
  log.held.clear();
  return open;
}

// The stamped, encoded line in t_line joins the held ones; a thread that
// does not hold its lines writes them all at once, so the log keeps the
// order in which lines came.
bool WriteEncodedLine(TextLog& log, const char* path, bool hold) {
  std::lock_guard guard(log.lock);
  log.held += t_line;
  if (hold && log.held.size() < kHeldBytesPerWrite) return true;
  return WriteHeld(log, path);
}

void EncodeStampedLine(const char16_t* text) {
  t_line.assign(Stamp());
  EncodeLine(text, t_line);
}

// ASCII text as EncodeLine writes it: every "\n" as CR LF.
void EncodeStampedAsciiLine(std::string_view text) {
  t_line.assign(Stamp());
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    t_line.append(text.substr(0, nl)) += "\r\n";
    text.remove_prefix(nl + 1);
  }
  t_line.append(text);
}

// A writer that cannot open its log reports to another log, whose own
// failure would report back: one level of reporting ends the chain.
thread_local int t_report_depth = 0;

struct ReportScope {
  ReportScope() { ++t_report_depth; }
  ~ReportScope() { --t_report_depth; }
};

const char16_t* FormatOpenFailure(const char* writer, int line, const char* path, const char* bang) {
  return Format("[%s][%d][Err]: file open error%s [%s]\n", writer, line, bang, path);
}

}  // namespace

namespace {

std::string_view FormatBytes(const char* fmt, va_list args) {
  const int n = std::vsnprintf(t_format.bytes.data(), t_format.bytes.size(), fmt, args);
  return {t_format.bytes.data(),
          n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), t_format.bytes.size() - 1)};
}

const char16_t* ToFormatBuffer(std::string_view text) {
  char16_t* buffer = FormatBuffer();
  tov::Utf8ToUtf16(text, buffer, kFormatBufferSize);
  return buffer;
}

// Text that the trip through the UTF-16 format buffer gives back byte for
// byte: ASCII without NUL that the buffer takes whole.
bool SurvivesFormatBuffer(std::string_view text) {
  return text.size() < kFormatBufferSize &&
         std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) - 1u < 0x7Fu; });
}

}  // namespace

const char16_t* Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string_view text = FormatBytes(fmt, args);
  va_end(args);
  return ToFormatBuffer(text);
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

namespace {

void ReportDebugLogOpenFailure() {
  if (t_report_depth != 0) return;
  ReportScope scope;
  ErrorPrint(FormatOpenFailure("LOG_PRINT", __LINE__, DebugLogPath, "!!"));
}

// The line in t_line to the debug log: 0, or 1 after the failure report.
int WriteDebugLine() {
  if (WriteEncodedLine(DebugLog(), DebugLogPath, t_holding_debug_lines)) return 0;
  ReportDebugLogOpenFailure();
  return 1;
}

}  // namespace

int DebugPrint(const char16_t* log_txt) {
  EncodeStampedLine(log_txt);
  return WriteDebugLine();
}

// Most trace lines are ASCII: they skip the format buffer, whose trip to
// UTF-16 and back would cost more than the formatting, and are written as
// DebugPrint(Format(...)) writes them.
int TracePrint(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string_view text = FormatBytes(fmt, args);
  va_end(args);
  if (!SurvivesFormatBuffer(text)) return DebugPrint(ToFormatBuffer(text));
  EncodeStampedAsciiLine(text);
  return WriteDebugLine();
}

int ErrorPrint(const char16_t* err_txt) {
  EncodeStampedLine(err_txt);
  if (WriteEncodedLine(ErrorLog(), ErrorLogPath, false)) return 0;
  if (t_report_depth == 0) {
    ReportScope scope;
    DebugPrint(FormatOpenFailure("ERR_LOG_PRINT", __LINE__, ErrorLogPath, "!!"));
  }
  return 1;
}

void ReportOpenFailure(const char* writer, int line, const char* path) {
  if (t_report_depth != 0) return;
  ReportScope scope;
  const char16_t* report = FormatOpenFailure(writer, line, path, " !!");
  // Inside the report the debug log does not report its own failure, so
  // the buffer still holds this report when the error log gets it.
  DebugPrint(report);
  ErrorPrint(report);
}

void FlushDebugLog() {
  TextLog& log = DebugLog();
  bool written = true;
  {
    std::lock_guard guard(log.lock);
    if (!log.held.empty()) written = WriteHeld(log, DebugLogPath);
  }
  if (!written) ReportDebugLogOpenFailure();
}

HoldDebugLines::HoldDebugLines() : was_holding_(t_holding_debug_lines) { t_holding_debug_lines = true; }

HoldDebugLines::~HoldDebugLines() {
  t_holding_debug_lines = was_holding_;
  FlushDebugLog();
}

}  // namespace tov::logs
