// The three log writers, the shared message buffer and the trace gate.
//
// Messages are formatted in UTF-8 (printf style) into PRN_BUF, which holds
// them as UTF-16 like every other text of the program, and written out as
// UTF-8 with CR LF line ends. Each log line is one open, one append, one close.
#pragma once

#include <cstddef>

#include "app/options.h"

constexpr std::size_t PRN_BUF_SIZE = 1024;
extern char16_t PRN_BUF[PRN_BUF_SIZE];

// 0 when the line was written, 1 when the log could not be opened (the line
// is lost and a failure report goes to the other logs).
int LOG_PRINT(const char16_t* log_txt);
int ERR_LOG_PRINT(const char16_t* err_txt);
int DATA_PRINT(const char16_t* data_txt);

// Trace output of level N is produced when DBGmode is N or more.
inline bool TraceOn(int level) { return OptionInfo.DBGmode >= level; }

// Formats a UTF-8 printf-style message into PRN_BUF, cut to its capacity.
const char16_t* PrnFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Console output (standard output, UTF-8), flushed at once so that an
// operator, or a program reading the console, sees every line as it comes.
void ConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ConsoleWrite(const char* text);

// An error-log line with the "[function][line][Level]: " prefix.
#define TOV_ERR_LOG(LEVEL, FUNC, FMT, ...) \
  (PrnFormat("[%s][%d][" #LEVEL "]: " FMT, FUNC, __LINE__ __VA_OPT__(, ) __VA_ARGS__), ERR_LOG_PRINT(PRN_BUF))

// A debug-log trace line of level N; costs nothing below that level.
#define TOV_TRACE(N, FMT, ...)                      \
  do {                                              \
    if (TraceOn(N)) {                               \
      PrnFormat(FMT __VA_OPT__(, ) __VA_ARGS__);    \
      LOG_PRINT(PRN_BUF);                           \
    }                                               \
  } while (0)

// A console trace line of level N.
#define TOV_CONSOLE_TRACE(N, FMT, ...)                               \
  do {                                                               \
    if (TraceOn(N)) ConsolePrint(FMT __VA_OPT__(, ) __VA_ARGS__);    \
  } while (0)
