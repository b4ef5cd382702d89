#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "logs/logs.h"
#include "platform/exe_path.h"
#include "platform/profile.h"

OptionInfo_ST OptionInfo;
ServerOption_ST ServerOption = {"", "/usr/bin/smbstatus", ""};

char INI_FILE[kPathBufSize] = "TOVagent.ini";

namespace {

constexpr const char* kOption = "Option";
constexpr const char* kServer = "Server";
constexpr const char* kOutput = "Output";
constexpr const char* kIniName = "TOVagent.ini";

void ReadText(const char* section, const char* key, const char* def, char (&field)[kPathBufSize]) {
  // The default may be the field itself; copy it out first.
  char fallback[kPathBufSize];
  std::snprintf(fallback, sizeof fallback, "%s", def);
  tov::platform::ReadProfileString(section, key, fallback, field, sizeof field, INI_FILE);
}

std::int32_t ReadNumber(const char* key, std::int32_t def) {
  return tov::platform::ReadProfileInt(kOption, key, def, INI_FILE);
}

void WriteNumber(const char* key, std::int32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  tov::platform::WriteProfileString(kOption, key, text, INI_FILE);
}

// One log path of the option list: formed beside the executable into the
// global buffer and copied into the record. False after its failure has been
// shown.
bool FormLogPath(const char* name, char (&global)[kPathBufSize], char (&field)[kPathBufSize],
                 const char* console_failure) {
  if (MakeIniFileName(name, global) == 0) {
    TOV_ERR_LOG(Err, "main", "%s Path : \n", name);
    ConsolePrint(console_failure, global);
    return false;
  }
  std::memcpy(field, global, sizeof field);
  return true;
}

void ShowOptions() {
  ConsolePrint("INFO :  > DataLogFileFullPath  : %s\n", OptionInfo.DATA_LOG_FILE);
  ConsolePrint("INFO :  > ErrorLogFileFullPath : %s\n", OptionInfo.ERR_LOG_FILE);
  ConsolePrint("INFO :  > DebugLogFileFullPath : %s\n", OptionInfo.LOG_FILE);
  ConsolePrint("INFO :  > OptionInfo.AutoRun          = %d\n", OptionInfo.AutoRun);
  ConsolePrint("INFO :  > OptionInfo.PCAP_ReadTimeout = %d\n", OptionInfo.PCAP_ReadTimeout);
  ConsolePrint("INFO :  > OptionInfo.AccessDataCnt    = %d\n", OptionInfo.AccessDataCnt);
  ConsolePrint("INFO :  > OptionInfo.SessionSetupCnt  = %d\n", OptionInfo.SessionSetupCnt);
  ConsolePrint("INFO :  > OptionInfo.SmbOpenFileCnt   = %d\n", OptionInfo.SmbOpenFileCnt);
  ConsolePrint("INFO :  > OptionInfo.DBGmode          = %d\n", OptionInfo.DBGmode);
  ConsolePrint("INFO :  > OptionInfo.DeviceSetNo      = %d\n", OptionInfo.DeviceSetNo);
}

void WriteOptions() {
  tov::platform::WriteProfileString(kOption, "DataLogFileFullPath", OptionInfo.DATA_LOG_FILE, INI_FILE);
  tov::platform::WriteProfileString(kOption, "ErrorLogFileFullPath", OptionInfo.ERR_LOG_FILE, INI_FILE);
  tov::platform::WriteProfileString(kOption, "DebugLogFileFullPath", OptionInfo.LOG_FILE, INI_FILE);
  WriteNumber("AutoRun", OptionInfo.AutoRun);
  WriteNumber("PCAP_ReadTimeout", OptionInfo.PCAP_ReadTimeout);
  WriteNumber("AccessDataCnt", OptionInfo.AccessDataCnt);
  WriteNumber("SessionSetupCnt", OptionInfo.SessionSetupCnt);
  WriteNumber("SmbOpenFileCnt", OptionInfo.SmbOpenFileCnt);
  WriteNumber("DBGmode", OptionInfo.DBGmode);
  WriteNumber("DeviceSetNo", OptionInfo.DeviceSetNo);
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
  ReadText(kOption, "DataLogFileFullPath", DATA_LOG_FILE, OptionInfo.DATA_LOG_FILE);
  ReadText(kOption, "ErrorLogFileFullPath", ERR_LOG_FILE, OptionInfo.ERR_LOG_FILE);
  ReadText(kOption, "DebugLogFileFullPath", LOG_FILE, OptionInfo.LOG_FILE);
  OptionInfo.AutoRun = ReadNumber("AutoRun", 0);
  OptionInfo.PCAP_ReadTimeout = ReadNumber("PCAP_ReadTimeout", 1000);
  OptionInfo.AccessDataCnt = ReadNumber("AccessDataCnt", 4096);
  OptionInfo.SessionSetupCnt = ReadNumber("SessionSetupCnt", 2048);
  OptionInfo.SmbOpenFileCnt = ReadNumber("SmbOpenFileCnt", 2048);
  OptionInfo.DBGmode = ReadNumber("DBGmode", 2);
  tov::logs::SetTraceLevel(OptionInfo.DBGmode);
  OptionInfo.DeviceSetNo = ReadNumber("DeviceSetNo", OptionInfo.DeviceSetNo);

  ReadText(kServer, "StateFile", ServerOption.StateFile, ServerOption.StateFile);
  ReadText(kServer, "SmbStatusPath", ServerOption.SmbStatusPath, ServerOption.SmbStatusPath);
  ReadText(kServer, "SmbConfPath", ServerOption.SmbConfPath, ServerOption.SmbConfPath);
  ReadText(kOutput, "JsonLog", JSON_LOG_FILE, JSON_LOG_FILE);
}

void OptionInfoLoad() {
  if (MakeIniFileName(kIniName, INI_FILE) == 0) return;
  OptionInfoRead();
}

void OptionList() {
  if (MakeIniFileName(kIniName, INI_FILE) == 0) {
    TOV_ERR_LOG(Err, "main", "Tovwatch.ini Path : \n");
    ConsolePrint("ERROR : Tovwatch.ini Path : %s\n", INI_FILE);
    return;
  }
  TOV_ERR_LOG(Info, "main", "Tovwatch.ini Path : \n");
  ConsolePrint("INFO : Tovwatch.ini Path : %s\n", INI_FILE);

  if (!FormLogPath("TOVagentDBG.log", LOG_FILE, OptionInfo.LOG_FILE, "ERROR : TOVagentDBG.log Path : %s\n")) return;
  if (!FormLogPath("TOVagentERR.log", ERR_LOG_FILE, OptionInfo.ERR_LOG_FILE, "ERROR : TOVagentERR.log Path : %s\n")) {
    return;
  }
  if (!FormLogPath("TOVagent.log", DATA_LOG_FILE, OptionInfo.DATA_LOG_FILE, "ERROR : TOVagent.log Path Path : %s\n")) {
    return;
  }

  TOV_ERR_LOG(Info, "main", "Option Settings\n");
  ConsoleWrite("INFO : Option Settings\n");
  ShowOptions();
  WriteOptions();
}

void AutoRunSetup() {
  OptionInfo.AutoRun = 1;
  TOV_ERR_LOG(Info, "main", "AutoRun ON\n");
  ConsoleWrite("INFO : AutoRun ON\n");
}
