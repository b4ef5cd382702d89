#include "app/options.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/alert_command.h"
#include "app/run_settings.h"
#include "common/ascii_case.h"
#include "common/decimal.h"
#include "logs/logs.h"
#include "platform/exe_path.h"
#include "platform/profile.h"

namespace tov {

AgentOptions OptionInfo;
ServerOptions ServerOption = {"", "/usr/bin/smbstatus", ""};
CaptureOptions CaptureOption = {""};
OutputOptions OutputOption = {""};
KeysSettings KeysOption = {"", ""};
AlertSettings AlertOption = {""};

char SettingsFile[kPathBufSize] = "TOVagent.ini";

namespace {

constexpr const char* kOption = "Option";
constexpr const char* kServer = "Server";
constexpr const char* kCapture = "Capture";
constexpr const char* kOutput = "Output";
constexpr const char* kKeys = "Keys";
constexpr const char* kAlert = "Alert";
constexpr const char* kIniName = "TOVagent.ini";

// The limits of the three table sizes: a size of 0 or less would record
// nothing, and a million rows is more than any server holds.
constexpr std::int64_t kMinTableSize = 1;
constexpr std::int64_t kMaxTableSize = 1000000;

// One line on the console and in the error log for a setting not taken.
void RefuseSetting(const char* text) {
  TOV_ERR_LOG(Warn, "main", "%s\n", text);
  logs::ConsolePrint("ERROR : %s\n", text);
}

// `path` is the settings file, or nullptr when there is none to read.
std::optional<std::string> Value(const char* path, const char* section, const char* key) {
  if (path == nullptr) return std::nullopt;
  return tov::platform::ReadProfileValue(section, key, path);
}

// A text that does not fit its 511 bytes is refused, never cut: a cut path
// names another file or program.
void ReadText(const char* path, const char* section, const char* key, const char* def,
              char (&field)[kPathBufSize]) {
  // The default may be the field itself; copy it out first.
  char fallback[kPathBufSize];
  std::snprintf(fallback, sizeof fallback, "%s", def);
  const auto value = Value(path, section, key);
  if (value && value->size() >= kPathBufSize) {
    char text[160];
    std::snprintf(text, sizeof text, "%s in [%s] is longer than %d bytes: not taken, the default is used", key,
                  section, kPathBufSize - 1);
    RefuseSetting(text);
  }
  const std::string& taken = value && value->size() < kPathBufSize ? *value : std::string(fallback);
  std::snprintf(field, sizeof field, "%s", taken.c_str());
}

std::int32_t ReadNumber(const char* path, const char* key, std::int32_t def) {
  return path == nullptr ? def : tov::platform::ReadProfileInt(kOption, key, def, path);
}

// A table size outside 1..1,000,000 or not a number gives one warning and
// the default: 0 would leave the tables empty and no record written.
std::int32_t ReadTableSize(const char* path, const char* key, std::int32_t def) {
  const auto value = Value(path, kOption, key);
  if (!value) return def;
  const auto n = tov::WholeNumber(*value);
  if (n && *n >= kMinTableSize && *n <= kMaxTableSize) return static_cast<std::int32_t>(*n);
  TOV_ERR_LOG(Warn, "main", "%s=%s is not a number from %lld to %lld: %d is used\n", key, value->c_str(),
              static_cast<long long>(kMinTableSize), static_cast<long long>(kMaxTableSize), def);
  return def;
}

// record (the default) or skip; anything else is said and taken as record,
// so that a typing error never silences the data log.
bool ReadSkipRefused(const char* path) {
  const auto value = Value(path, kOutput, "RefusedRequests");
  if (!value || value->empty() || tov::EqualIgnoringAsciiCase(*value, "record")) return false;
  if (tov::EqualIgnoringAsciiCase(*value, "skip")) return true;
  char text[kPathBufSize + 96];
  std::snprintf(text, sizeof text, "RefusedRequests=%s in [Output] is neither record nor skip: record is used",
                value->c_str());
  RefuseSetting(text);
  return false;
}

// A command that could not be run as written is said now, at start, and
// none is run: a half-understood command line is worse than none.
void ReadAlertCommand(const char* path) {
  ReadText(path, kAlert, "Command", AlertOption.Command, AlertOption.Command);
  std::string error;
  if (tov::SplitCommand(AlertOption.Command, error)) return;
  char text[2 * kPathBufSize];
  std::snprintf(text, sizeof text, "Command=%s in [Alert] cannot be run: %s; no command is run at alerts",
                AlertOption.Command, error.c_str());
  RefuseSetting(text);
  AlertOption.Command[0] = '\0';
}

// Says once why a settings file that is there is not read.
void CheckSettingsFile(const char* path) {
  const char* why = nullptr;
  switch (tov::platform::CheckProfileFile(path)) {
    case tov::platform::ProfileFile::NotRegular:
      why = "is not a regular file";
      break;
    case tov::platform::ProfileFile::TooLarge:
      why = "is larger than 1 MiB";
      break;
    case tov::platform::ProfileFile::Unreadable:
      why = "cannot be read";
      break;
    default:
      return;
  }
  char text[kPathBufSize + 128];
  std::snprintf(text, sizeof text, "Settings file %s %s: every setting takes its default", path, why);
  RefuseSetting(text);
}

void ReadOptions(const char* path) {
  ReadText(path, kOption, "DataLogFileFullPath", logs::DataLogPath, OptionInfo.DataLogFile);
  ReadText(path, kOption, "ErrorLogFileFullPath", logs::ErrorLogPath, OptionInfo.ErrorLogFile);
  ReadText(path, kOption, "DebugLogFileFullPath", logs::DebugLogPath, OptionInfo.DebugLogFile);
  OptionInfo.AutoRun = ReadNumber(path, "AutoRun", 0);
  OptionInfo.PcapReadTimeout = ReadNumber(path, "PCAP_ReadTimeout", 1000);
  OptionInfo.AccessDataCnt = ReadTableSize(path, "AccessDataCnt", 4096);
  OptionInfo.SessionSetupCnt = ReadTableSize(path, "SessionSetupCnt", 2048);
  OptionInfo.SmbOpenFileCnt = ReadTableSize(path, "SmbOpenFileCnt", 2048);
  OptionInfo.DBGmode = ReadNumber(path, "DBGmode", 2);
  tov::logs::SetTraceLevel(OptionInfo.DBGmode);
  OptionInfo.DeviceSetNo = ReadNumber(path, "DeviceSetNo", OptionInfo.DeviceSetNo);

  ReadText(path, kServer, "StateFile", ServerOption.StateFile, ServerOption.StateFile);
  ReadText(path, kServer, "SmbStatusPath", ServerOption.SmbStatusPath, ServerOption.SmbStatusPath);
  ReadText(path, kServer, "SmbConfPath", ServerOption.SmbConfPath, ServerOption.SmbConfPath);
  ReadText(path, kCapture, "DeviceName", CaptureOption.DeviceName, CaptureOption.DeviceName);
  ReadText(path, kOutput, "JsonLog", logs::JsonLogPath, logs::JsonLogPath);
  ReadText(path, kOutput, "MetricsFile", OutputOption.MetricsFile, OutputOption.MetricsFile);
  ReadText(path, kKeys, "NtHashes", KeysOption.NtHashes, KeysOption.NtHashes);
  ReadText(path, kKeys, "Keytab", KeysOption.Keytab, KeysOption.Keytab);
  ReadAlertCommand(path);
  logs::SkipRefusedRequests = ReadSkipRefused(path);
  RunOptionRead(path);
}

void WriteNumber(const char* key, std::int32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  tov::platform::WriteProfileString(kOption, key, text, SettingsFile);
}

// One log path of the option list: formed beside the executable into the
// global buffer and copied into the record. False after its failure has been
// shown.
bool FormLogPath(const char* name, char (&global)[kPathBufSize], char (&field)[kPathBufSize],
                 const char* console_failure) {
  if (MakeIniFileName(name, global) == 0) {
    TOV_ERR_LOG(Err, "main", "%s Path : \n", name);
    logs::ConsolePrint(console_failure, global);
    return false;
  }
  std::memcpy(field, global, sizeof field);
  return true;
}

void ShowOptions() {
  logs::ConsolePrint("INFO :  > DataLogFileFullPath  : %s\n", OptionInfo.DataLogFile);
  logs::ConsolePrint("INFO :  > ErrorLogFileFullPath : %s\n", OptionInfo.ErrorLogFile);
  logs::ConsolePrint("INFO :  > DebugLogFileFullPath : %s\n", OptionInfo.DebugLogFile);
  logs::ConsolePrint("INFO :  > OptionInfo.AutoRun          = %d\n", OptionInfo.AutoRun);
  logs::ConsolePrint("INFO :  > OptionInfo.PCAP_ReadTimeout = %d\n", OptionInfo.PcapReadTimeout);
  logs::ConsolePrint("INFO :  > OptionInfo.AccessDataCnt    = %d\n", OptionInfo.AccessDataCnt);
  logs::ConsolePrint("INFO :  > OptionInfo.SessionSetupCnt  = %d\n", OptionInfo.SessionSetupCnt);
  logs::ConsolePrint("INFO :  > OptionInfo.SmbOpenFileCnt   = %d\n", OptionInfo.SmbOpenFileCnt);
  logs::ConsolePrint("INFO :  > OptionInfo.DBGmode          = %d\n", OptionInfo.DBGmode);
  logs::ConsolePrint("INFO :  > OptionInfo.DeviceSetNo      = %d\n", OptionInfo.DeviceSetNo);
}

void WriteOptions() {
  tov::platform::WriteProfileString(kOption, "DataLogFileFullPath", OptionInfo.DataLogFile, SettingsFile);
  tov::platform::WriteProfileString(kOption, "ErrorLogFileFullPath", OptionInfo.ErrorLogFile, SettingsFile);
  tov::platform::WriteProfileString(kOption, "DebugLogFileFullPath", OptionInfo.DebugLogFile, SettingsFile);
  WriteNumber("AutoRun", OptionInfo.AutoRun);
  WriteNumber("PCAP_ReadTimeout", OptionInfo.PcapReadTimeout);
  WriteNumber("AccessDataCnt", OptionInfo.AccessDataCnt);
  WriteNumber("SessionSetupCnt", OptionInfo.SessionSetupCnt);
  WriteNumber("SmbOpenFileCnt", OptionInfo.SmbOpenFileCnt);
  WriteNumber("DBGmode", OptionInfo.DBGmode);
  WriteNumber("DeviceSetNo", OptionInfo.DeviceSetNo);
  // Only a name that is known is written: an empty key would add a section
  // that says nothing.
  if (CaptureOption.DeviceName[0] != '\0') {
    tov::platform::WriteProfileString(kCapture, "DeviceName", CaptureOption.DeviceName, SettingsFile);
  }
}

}  // namespace

int MakeIniFileName(const char* ini_fname, char* ini_fullpath) {
  char exe[kPathBufSize];
  if (tov::platform::ExecutablePath(exe, sizeof exe) == 0) return 0;
  // There are no drive letters here: the drive part stays empty and the
  // folder part is everything up to and including the last "/".
  const char* drive = "";
  char dir[kPathBufSize];
  const char* slash = std::strrchr(exe, '/');
  const std::size_t dir_len = slash == nullptr ? 0 : static_cast<std::size_t>(slash - exe) + 1;
  std::memcpy(dir, exe, dir_len);
  dir[dir_len] = '\0';
  // A cut path would name another file: such a name is not formed at all.
  char full[kPathBufSize];
  const int n = std::snprintf(full, sizeof full, "%s%s%s", drive, dir, ini_fname);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof full) return 0;
  std::memcpy(ini_fullpath, full, static_cast<std::size_t>(n) + 1);
  return 1;
}

void OptionInfoRead() {
  CheckSettingsFile(SettingsFile);
  ReadOptions(SettingsFile);
}

// Without a settings file name no file is read, but every setting still
// takes its default: all zero would leave the tables empty.
void OptionInfoLoad() {
  if (MakeIniFileName(kIniName, SettingsFile) == 0) {
    RefuseSetting(
        "The settings file beside the executable cannot be named (its folder is unknown or the name would not fit "
        "511 bytes): every setting takes its default");
    ReadOptions(nullptr);
    return;
  }
  OptionInfoRead();
}

void OptionList() {
  if (MakeIniFileName(kIniName, SettingsFile) == 0) {
    TOV_ERR_LOG(Err, "main", "Tovwatch.ini Path : \n");
    logs::ConsolePrint("ERROR : Tovwatch.ini Path : %s\n", SettingsFile);
    return;
  }
  TOV_ERR_LOG(Info, "main", "Tovwatch.ini Path : \n");
  logs::ConsolePrint("INFO : Tovwatch.ini Path : %s\n", SettingsFile);

  if (!FormLogPath("TOVagentDBG.log", logs::DebugLogPath, OptionInfo.DebugLogFile, "ERROR : TOVagentDBG.log Path : %s\n")) return;
  if (!FormLogPath("TOVagentERR.log", logs::ErrorLogPath, OptionInfo.ErrorLogFile, "ERROR : TOVagentERR.log Path : %s\n")) {
    return;
  }
  if (!FormLogPath("TOVagent.log", logs::DataLogPath, OptionInfo.DataLogFile, "ERROR : TOVagent.log Path Path : %s\n")) {
    return;
  }

  TOV_ERR_LOG(Info, "main", "Option Settings\n");
  logs::ConsoleWrite("INFO : Option Settings\n");
  ShowOptions();
  WriteOptions();
}

void AutoRunSetup() {
  OptionInfo.AutoRun = 1;
  TOV_ERR_LOG(Info, "main", "AutoRun ON\n");
  logs::ConsoleWrite("INFO : AutoRun ON\n");
}

}  // namespace tov
