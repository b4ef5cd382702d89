// The program's entry: start lines, settings, the numbered menu, and the
// hand-over to the capture run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "app/device_setup.h"
#include "app/logging_run.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "platform/console_input.h"
#include "platform/locale.h"

namespace tov {
namespace {

constexpr int kExitByOperator = -1;
constexpr int kExitFailure = 1;
// What the menu does with an entry that holds no number: what it does with
// any number it does not know.
constexpr std::int32_t kUnknownChoice = 0;
// Shown in the "listening on" line for an adapter that has no description.
constexpr const char* kNoDescription = "(no description)";

void ShowMenu() {
  logs::ConsoleWrite("\n");
  logs::ConsoleWrite("1) Device Setup\n");
  logs::ConsoleWrite("2) Option List\n");
  logs::ConsoleWrite("3) AutoRun Setup\n");
  logs::ConsoleWrite("4) Start Tovwatch\n");
  logs::ConsoleWrite("5) Exit\n");
  logs::ConsoleWrite("Menu number (1-4):");
}

// The menu choice; nothing at the end of input.
std::optional<std::int32_t> ReadChoice() {
  if (OptionInfo.AutoRun == 1) {
    logs::ConsolePrint("%d\n\n", 1);
    return 1;
  }
  const tov::platform::ConsoleNumber entry = tov::platform::ReadConsoleNumber();
  logs::ConsoleWrite("\n");
  if (entry.end_of_input) return std::nullopt;
  return entry.number.value_or(kUnknownChoice);
}

// Nobody is left to choose: the program ends as with "Exit", without a key
// wait that could not be answered.
int EndOfInput() {
  TOV_ERR_LOG(Info, "main", "End of input, exit the application.\n");
  logs::ConsoleWrite("INFO : End of input, exit the application.\n");
  logs::ConsoleWrite("\n");
  return kExitByOperator;
}

int ExitByOperator() {
  logs::ConsoleWrite("INFO : exit the application.\n");
  logs::ConsoleWrite("\n");
  tov::platform::KeyWait();
  return kExitByOperator;
}

// Menu choice 1. A new capture replaces the one of an earlier device setup,
// which is closed then. Nothing on success, else the exit status.
std::optional<int> RunDeviceSetup(CaptureDevice& device) {
  CaptureDevice fresh;
  if (const auto status = DeviceSetup(tov::SystemPcap(), fresh)) return status;
  device = std::move(fresh);
  return std::nullopt;
}

void LogOptions() {
  logs::ErrorPrint(u"---- Option -------------");
  TOV_ERR_LOG(Info, "main", "OptionInfo.DATA_LOG_FILE=%s\n", OptionInfo.DataLogFile);
  TOV_ERR_LOG(Info, "main", "OptionInfo.ERR_LOG_FILE=%s\n", OptionInfo.ErrorLogFile);
  TOV_ERR_LOG(Info, "main", "OptionInfo.LOG_FILE=%s\n", OptionInfo.DebugLogFile);
  TOV_ERR_LOG(Info, "main", "OptionInfo.AutoRun=%d\n", OptionInfo.AutoRun);
  TOV_ERR_LOG(Info, "main", "OptionInfo.PCAP_ReadTimeout=%d\n", OptionInfo.PcapReadTimeout);
  TOV_ERR_LOG(Info, "main", "OptionInfo.AccessDataCnt=%d\n", OptionInfo.AccessDataCnt);
  TOV_ERR_LOG(Info, "main", "OptionInfo.SessionSetupCnt=%d\n", OptionInfo.SessionSetupCnt);
  TOV_ERR_LOG(Info, "main", "OptionInfo.SmbOpenFileCnt=%d\n", OptionInfo.SmbOpenFileCnt);
  TOV_ERR_LOG(Info, "main", "OptionInfo.DBGmode=%d\n", OptionInfo.DBGmode);
  TOV_ERR_LOG(Info, "main", "OptionInfo.DeviceSetNo=%d\n", OptionInfo.DeviceSetNo);
}

int StartLogging(const CaptureDevice& device) {
  LogOptions();
  logs::ConsolePrint("listening on <%s...>\n", device.HasDescription ? device.Description : kNoDescription);
  logs::ConsoleWrite("\n Stop [Ctrl + c]\n");

  std::string error;
  if (!tov::logs::CheckLogFolderWritable(error)) {
    // Said at once; the agent runs on, so that records flow again as soon
    // as the folder can be written (each lost record is counted).
    logs::ConsolePrint("ERROR : %s\n", error.c_str());
    TOV_ERR_LOG(Err, "main", "%s\n", error.c_str());
    error.clear();
  }
  const LoggingRun setup = LoggingRunOf(device.Handle.get(), device.Link, /*live=*/true, device.ServerAddresses);
  const int status = RunLogging(setup, error);
  if (!error.empty()) {
    logs::ConsolePrint("ERROR : %s\n", error.c_str());
    TOV_ERR_LOG(Err, "main", "%s\n", error.c_str());
  }
  return status;
}

}  // namespace

int AgentMain() {
  logs::ConsoleWrite("------------ Start TOVagent ------------\n");
  // Where libpcap would leave its error text; empty at start.
  char pcap_errbuf[PCAP_ERRBUF_SIZE] = "";
  TOV_ERR_LOG(Info, "main", "------------ Start TOVagent: %s ------------\n", pcap_errbuf);
  tov::platform::SetProgramLocale();
  TOV_ERR_LOG(Info, "main", "Start pcap_findalldevs Load: %s\n", pcap_errbuf);
  int DeviceSetupDone = 0;
  OptionInfo.DeviceSetNo = 0;
  OptionInfoLoad();

  CaptureDevice device;
  for (;;) {
    ShowMenu();
    const std::optional<std::int32_t> choice = ReadChoice();
    if (!choice) return EndOfInput();
    switch (*choice) {
      case 1:
        DeviceSetupDone = 1;
        if (const auto status = RunDeviceSetup(device)) return *status;
        if (OptionInfo.AutoRun == 1) {
          logs::ConsoleWrite("\n");
          logs::ConsoleWrite("INFO : Start Tovwatch.\n");
          logs::ConsoleWrite("\n");
          return StartLogging(device);
        }
        break;
      case 2:
        OptionList();
        break;
      case 3:
        AutoRunSetup();
        break;
      case 4:
        if (DeviceSetupDone == 1) {
          logs::ConsoleWrite("INFO : Start Tovwatch.\n");
          logs::ConsoleWrite("\n");
          return StartLogging(device);
        }
        logs::ConsoleWrite("ERROR : Select the device setup menu.\n");
        logs::ConsoleWrite("\n");
        break;
      case 5:
        return ExitByOperator();
      default:
        break;
    }
  }
}

}  // namespace tov

int main() {
  return tov::AgentMain();
}
