// The record logs: the data log (CSV, DataLogPath) and the JSON Lines log
// (JsonLogPath, when set). Each record is one write with O_APPEND; a
// write that fails is undone and the loss reported; the lines reach the disk
// in batches (one fdatasync per batch) and never later than 200 ms while the
// program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tov::logs {

// Writes one record line to the data log. 0 when it was written, 1 when the
// log could not be opened (a failure report goes to the other logs) or the
// write failed (the line is undone and the loss reported).
int DataPrint(const char16_t* data_txt);

using SteadyTime = platform::SteadyTime;

// A record waits at most this long for its sync when the decision loop
// calls DataLogSyncIfDue at least as often: on disk within 200 ms.
constexpr std::chrono::milliseconds kSyncDelay{100};

// Appends one UTF-8 record line (its line end included) to the data log,
// with the failure reports of DataPrint. 0 written, 1 lost.
// `record_time_us`: the record's capture time (microseconds since the
// epoch), kept as the time of the newest record written; 0: none.
int DataPrintLine(std::string_view line, std::int64_t record_time_us = 0);
// Appends one JSON line to the JSON log; 0 also when no JSON log is set.
int JsonPrintLine(std::string_view line);

// Syncs the records written since the last sync: called by the decision
// loop after each batch of records, and when the run ends.
void DataLogSync();
// Syncs when a record has waited kSyncDelay or more at `now`.
void DataLogSyncIfDue(SteadyTime now);

struct RecordLogStats {
  std::uint64_t written = 0;  // records appended and not lost to a failed sync
  std::uint64_t lost = 0;     // records not appended, or whose sync failed
  std::uint64_t syncs = 0;    // fdatasync calls
  std::int64_t last_record_us = 0;  // capture time of the last record written; 0: none yet
};
RecordLogStats DataLogStats();
RecordLogStats JsonLogStats();

// True when every log can be written now (the file opens for writing, or
// its folder takes a new file, and the disk has room); else false with one
// line per log that cannot, such as "the data log /var/log/tov/TOVagent.log
// cannot be written: Read-only file system". Creates nothing.
bool CheckLogFolderWritable(std::string& message);

}  // namespace tov::logs
