// One data-log record as a value: the 15 fields of a Connect, share-level
// Access or file-level Access line, and the fields only the JSON log
// carries. The texts are views into the caller's buffers, so a record holds
// names of any length and copies nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace tov::logs {

enum class RecordLevel : std::uint8_t {
  Connect,  // a client asks for a share
  Share,    // the server grants it: share-level Access
  File,     // a file is opened, renamed or deleted: file-level Access
};

struct Record {
  RecordLevel Level;
  std::u16string_view TimeText;  // local time of the frame, "YYYYMMDD HH:MM:SS"
  std::int32_t PacketUsec;       // microseconds of the capture time
  std::int64_t PacketTime;       // capture time, seconds since the epoch
  std::uint32_t ProcessId;
  std::uint64_t SessionId;
  std::uint32_t TreeId;  // not written in a Connect record
  std::u16string_view ServerIp, ServerPort, ClientIp, ClientPort;
  std::u16string_view ClientComputerName, ClientUserName;
  std::uint64_t SecondsIdle;
  std::uint64_t SecondsExists;
  std::u16string_view AccessKind;  // file-level records only
  // The path column: SharePath followed by Name.
  std::u16string_view SharePath;
  std::u16string_view Name;
  // Only in the JSON log; empty: not known (null there).
  std::u16string_view Share;     // the share's name
  std::u16string_view File;      // the name inside the share
  std::u16string_view RenameTo;  // a Rename's new name
  // What the server answered a file-level request: the NT status's name,
  // and for a CREATE that succeeded what it did ("opened", "created", ...).
  std::string_view Status;
  std::string_view CreateAction;
  // The server refused the request: with RefusedRequests=skip, only the
  // JSON log gets it.
  bool Refused = false;
};

// Writes the record to the data log and, when JsonLogPath names one, to
// the JSON log. At trace level 5 the line is echoed on the console first.
// 0 when the data log took it (or, refused and SkipRefusedRequests, was
// meant to skip it), 1 when it was lost (and reported).
//
// The data-log line: text fields have control characters, U+0085, U+2028
// and U+2029 written as "?", so that no reader splits a line inside a
// field, and a field holding a comma or a double quote is quoted as RFC 4180
// says; every other field is written as it is. The JSON log: one object per
// line, UTF-8, strings escaped as JSON requires.
int WriteRecord(const Record& record);

}  // namespace tov::logs
