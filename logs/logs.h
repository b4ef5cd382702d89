// The three log writers, the log paths, the message buffer and the trace gate.
//
// Messages are formatted in UTF-8 (printf style) into MainThreadBuffer, which holds
// them as UTF-16 like every other text of the program, and written out as
// UTF-8 with CR LF line ends, appended to a file kept open between lines;
// a log moved away or removed is followed by a new file of its name at the
// next write. Each line is one write, except the debug-log lines of a thread
// that holds them (HoldDebugLines): those are written together.
//
// Threads: the writers and the formatting macros may be called from any
// thread. MainThreadBuffer is the process's main thread's format buffer; every other
// thread formats into a buffer of its own, so two threads never overwrite
// each other's message.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace tov::logs {

// The log paths. The application sets them (beside the executable after
// menu choice 2); the next line of each log goes where its path says.
constexpr int kLogPathSize = 512;
extern char DebugLogPath[kLogPathSize];
extern char ErrorLogPath[kLogPathSize];
extern char DataLogPath[kLogPathSize];
// The JSON Lines log of the records; empty: not written.
extern char JsonLogPath[kLogPathSize];
// [Output] RefusedRequests=skip: a request the server refused gives no
// data-log line (its JSON line is still written).
extern bool SkipRefusedRequests;

constexpr std::size_t kFormatBufferSize = 1024;
extern char16_t MainThreadBuffer[kFormatBufferSize];

// 0 when the line was written (or held, see HoldDebugLines), 1 when the log
// could not be opened (the line is lost and a failure report goes to the
// other log).
int DebugPrint(const char16_t* log_txt);
int ErrorPrint(const char16_t* err_txt);

namespace detail {
extern std::atomic<int> g_trace_level;
}

// The trace level (the settings' DBGmode), handed over by the application.
inline void SetTraceLevel(int level) { detail::g_trace_level.store(level, std::memory_order_relaxed); }
inline int TraceLevel() { return detail::g_trace_level.load(std::memory_order_relaxed); }

// Appends the UTF-8 of `text` to `out`, every "\n" as CR LF.
void EncodeLine(std::u16string_view text, std::string& out);

// A writer that cannot open its log says so in the debug and the error log
// ("file open error !! [path]"). Their own failure to open would report back
// here: one level of reporting on a thread ends the chain.
void ReportOpenFailure(const char* writer, int line, const char* path);

// While one lives, the debug-log lines of the calling thread are held in
// memory and reach the file in one write at FlushDebugLog, when 64 KiB are
// held, or when it ends: a decision writes dozens of trace lines, and a
// write (with a look whether the log was moved) per line would cost more
// than the decision. A line of another thread writes the held ones before
// its own, so the order of the lines stays the order they came in.
class HoldDebugLines {
 public:
  HoldDebugLines();
  ~HoldDebugLines();
  HoldDebugLines(const HoldDebugLines&) = delete;
  HoldDebugLines& operator=(const HoldDebugLines&) = delete;

 private:
  bool was_holding_;
};

// Writes the held debug-log lines, to a new file of the log's name when the
// log was moved away. A log that cannot be opened loses them and says so in
// the error log, once for all of them.
void FlushDebugLog();

// Trace output of level N is produced when the trace level is N or more.
inline bool TraceOn(int level) { return tov::logs::TraceLevel() >= level; }

// Formats a UTF-8 printf-style message into the calling thread's format
// buffer (MainThreadBuffer on the main thread), cut to kFormatBufferSize - 1 units, and
// returns that buffer.
const char16_t* Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// DebugPrint(Format(fmt, ...)) without changing the format buffer, for
// the trace lines.
int TracePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Console output (standard output, UTF-8), flushed at once so that an
// operator, or a program reading the console, sees every line as it comes.
void ConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ConsoleWrite(const char* text);

// An error-log line with the "[function][line][Level]: " prefix.
#define TOV_ERR_LOG(LEVEL, FUNC, FMT, ...) \
  ::tov::logs::ErrorPrint(::tov::logs::Format("[%s][%d][" #LEVEL "]: " FMT, FUNC, __LINE__ __VA_OPT__(, ) __VA_ARGS__))

// A debug-log trace line of level N; costs nothing below that level.
#define TOV_TRACE(N, FMT, ...)                                            \
  do {                                                                    \
    if (::tov::logs::TraceOn(N)) ::tov::logs::TracePrint(FMT __VA_OPT__(, ) __VA_ARGS__);            \
  } while (0)

// A console trace line of level N.
#define TOV_CONSOLE_TRACE(N, FMT, ...)                               \
  do {                                                               \
    if (::tov::logs::TraceOn(N)) ::tov::logs::ConsolePrint(FMT __VA_OPT__(, ) __VA_ARGS__);    \
  } while (0)

}  // namespace tov::logs
