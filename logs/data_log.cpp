#include "logs/data_log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "logs/logs.h"
#include "platform/clock.h"
#include "platform/file_append.h"

namespace tov::logs {

namespace {

enum class AppendOutcome { Written, OpenFailed, WriteFailed };

// One record log. A record is appended whole or not at all; each run of
// failures is said once when it starts (error log and console) and once
// when writing works again, with the number of records it lost.
class RecordLog {
 public:
  RecordLog(const char* title, const char* writer, const char* path, std::string_view line_end)
      : title_(title), writer_(writer), path_(path), line_end_(line_end) {}

  AppendOutcome Append(std::string_view line, SteadyTime now, std::int64_t record_time_us = 0) {
    std::lock_guard guard(lock_);
    if (!file_.IsCurrent(path_)) {
      if (const auto failed = Reopen()) return *failed;
    }
    if (const int error = file_.Append(line.data(), line.size())) {
      Lose(1, "write", error);
      return AppendOutcome::WriteFailed;
    }
    Recover();
    ++stats_.written;
    if (record_time_us != 0) stats_.last_record_us = record_time_us;
    if (unsynced_++ == 0) oldest_unsynced_ = now;
    if (now - oldest_unsynced_ >= kSyncDelay) SyncLocked();
    return AppendOutcome::Written;
  }

  void Sync() {
    std::lock_guard guard(lock_);
    SyncLocked();
  }

  void SyncIfDue(SteadyTime now) {
    std::lock_guard guard(lock_);
    if (unsynced_ > 0 && now - oldest_unsynced_ >= kSyncDelay) SyncLocked();
  }

  RecordLogStats Stats() {
    std::lock_guard guard(lock_);
    return stats_;
  }

 private:
  // Opens the file the path names now. A file left by a crash or by another
  // program may end inside a line: the next record starts a line of its own.
  std::optional<AppendOutcome> Reopen() {
    SyncLocked();  // the lines written to a log that was moved away still reach the disk
    if (const int error = file_.Open(path_)) {
      Lose(1, "open", error);
      return AppendOutcome::OpenFailed;
    }
    if (file_.EndsWith(line_end_)) return std::nullopt;
    if (const int error = file_.Append(line_end_.data(), line_end_.size())) {
      file_.Close();  // checked again at the next record
      Lose(1, "write", error);
      return AppendOutcome::WriteFailed;
    }
    return std::nullopt;
  }

  void SyncLocked() {
    if (unsynced_ == 0) return;
    const std::uint64_t records = unsynced_;
    unsynced_ = 0;
    ++stats_.syncs;
    if (const int error = file_.Sync()) {
      stats_.written -= records;
      Lose(records, "sync", error);
    }
  }

  void Lose(std::uint64_t records, const char* what, int error) {
    stats_.lost += records;
    lost_in_run_ += records;
    if (failing_) return;
    failing_ = true;
    const std::string reason = platform::ErrorText(error);
    TOV_ERR_LOG(Err, writer_, "%s %s error (%s), records are lost until it works again [%s]\n", title_, what,
                reason.c_str(), path_);
    ConsolePrint("ERROR : %s %s error (%s), records are lost until it works again [%s]\n", title_, what,
                 reason.c_str(), path_);
  }

  void Recover() {
    if (!failing_) return;
    failing_ = false;
    const auto lost = static_cast<unsigned long long>(lost_in_run_);
    lost_in_run_ = 0;
    TOV_ERR_LOG(Err, writer_, "%s written again, %llu records lost [%s]\n", title_, lost, path_);
    ConsolePrint("ERROR : %s written again, %llu records lost [%s]\n", title_, lost, path_);
  }

  std::mutex lock_;
  platform::AppendFile file_;
  const char* title_;
  const char* writer_;
  const char* path_;
  std::string_view line_end_;
  std::uint64_t unsynced_ = 0;
  SteadyTime oldest_unsynced_{};
  bool failing_ = false;
  std::uint64_t lost_in_run_ = 0;
  RecordLogStats stats_;
};

struct RecordLogs {
  RecordLog data{"data log", "DATA_PRINT", DataLogPath, "\r\n"};
  RecordLog json{"JSON log", "TOV_RecordWrite", JsonLogPath, "\n"};
};

RecordLogs& Logs() {
  // Never destroyed: a thread may still write while the program exits. No
  // sync at exit either: the run loop syncs when it ends, and a report of a
  // failed sync from an exit handler would meet the threads' buffers gone.
  static RecordLogs* logs = new RecordLogs;
  return *logs;
}

}  // namespace

int DataPrintLine(std::string_view line, std::int64_t record_time_us) {
  switch (Logs().data.Append(line, platform::SteadyNow(), record_time_us)) {
    case AppendOutcome::Written:
      return 0;
    case AppendOutcome::OpenFailed:
      ReportOpenFailure("DATA_PRINT", __LINE__, DataLogPath);
      return 1;
    case AppendOutcome::WriteFailed:
      return 1;
  }
  return 1;
}

int JsonPrintLine(std::string_view line) {
  if (JsonLogPath[0] == '\0') return 0;
  return Logs().json.Append(line, platform::SteadyNow()) == AppendOutcome::Written ? 0 : 1;
}

void DataLogSync() {
  Logs().data.Sync();
  Logs().json.Sync();
}

void DataLogSyncIfDue(SteadyTime now) {
  Logs().data.SyncIfDue(now);
  Logs().json.SyncIfDue(now);
}

RecordLogStats DataLogStats() { return Logs().data.Stats(); }
RecordLogStats JsonLogStats() { return Logs().json.Stats(); }

bool CheckLogFolderWritable(std::string& message) {
  const struct {
    const char* title;
    const char* path;
  } logs[] = {{"the debug log", DebugLogPath},
              {"the error log", ErrorLogPath},
              {"the data log", DataLogPath},
              {"the JSON log", JsonLogPath}};
  message.clear();
  for (const auto& log : logs) {
    if (log.path[0] == '\0') continue;
    const int error = platform::CheckAppendable(log.path);
    if (error == 0) continue;
    if (!message.empty()) message += '\n';
    message += std::string(log.title) + " " + log.path + " cannot be written: " + platform::ErrorText(error);
  }
  return message.empty();
}

int DataPrint(const char16_t* data_txt) {
  std::string line;
  tov::logs::EncodeLine(data_txt, line);
  return tov::logs::DataPrintLine(line);
}

}  // namespace tov::logs
