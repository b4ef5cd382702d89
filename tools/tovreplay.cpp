// tovreplay [--state STATEFILE] CAPTURE SERVER_ADDRESS...
//
// Runs the capture loop of tovagent over a saved capture, with the settings
// and logs of tovagent, taking each SERVER_ADDRESS as one of the server's
// own addresses, as the live agent takes every address of its adapter.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logging_run.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "capture/capture.h"
#include "common/address_text.h"
#include "logs/data_log.h"
#include "logs/logs.h"

namespace {

constexpr char kUsage[] =
    "usage: tovreplay [--state STATEFILE] CAPTURE SERVER_ADDRESS...\n"
    "\n"
    "Replays CAPTURE (pcap or pcapng, Ethernet) through the capture loop of\n"
    "tovagent, taking each SERVER_ADDRESS (IPv4 dotted decimal, or IPv6, with\n"
    "a %SCOPE number when link-local) as one of the server's addresses.\n"
    "Settings come from TOVagent.ini beside this program and the logs are\n"
    "written where tovagent writes them. Server sessions and open files come\n"
    "from STATEFILE when given, else from the settings' state file, else from\n"
    "the local Samba server. Exit status 0 at the end of the capture, 1 when\n"
    "the replay cannot start, -1 after a read error.\n";

struct Arguments {
  const char* state_file = nullptr;
  const char* capture = nullptr;
  std::vector<const char*> servers;
};

// Every start failure: one line on standard error and in the error log.
int StartFailure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int StartFailure(const char* fmt, ...) {
  char text[2 * kPathBufSize];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::fprintf(stderr, "tovreplay: %s\n", text);
  TOV_ERR_LOG(Err, "main", "tovreplay: %s\n", text);
  return 1;
}

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments args;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--state" && i + 1 < argc && args.state_file == nullptr) {
      args.state_file = argv[++i];
    } else if (positional == 0 && !arg.starts_with("-")) {
      args.capture = argv[i];
      ++positional;
    } else if (positional >= 1 && !arg.starts_with("-")) {
      args.servers.push_back(argv[i]);
      ++positional;
    } else {
      return std::nullopt;
    }
  }
  if (positional < 2) return std::nullopt;
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  OptionInfoLoad();

  const auto args = ParseArguments(argc, argv);
  if (!args) return StartFailure("usage: tovreplay [--state STATEFILE] CAPTURE SERVER_ADDRESS...");
  std::vector<tov::IpAddress> servers;
  for (const char* text : args->servers) {
    const auto server = tov::ParseAddress(text);
    if (!server) return StartFailure("SERVER_ADDRESS is not an IPv4 or IPv6 address: %s", text);
    servers.push_back(*server);
  }
  if (args->state_file != nullptr) {
    if (std::strlen(args->state_file) >= sizeof ServerOption.StateFile) {
      return StartFailure("the state file path is longer than %d bytes", kPathBufSize - 1);
    }
    std::strcpy(ServerOption.StateFile, args->state_file);
  }

  if (std::string unwritable; !tov::logs::CheckLogFolderWritable(unwritable)) return StartFailure("%s", unwritable.c_str());

  std::string error;
  const PcapHandle capture = OpenSaved(args->capture, error);
  if (!capture) return StartFailure("%s", error.c_str());

  const TOV_LoggingRun setup{.pcap = &tov::SystemPcap(),
                             .handle = capture.get(),
                             .live = false,
                             .servers = servers,
                             .sessions = OptionInfo.SessionSetupCnt,
                             .accesses = OptionInfo.AccessDataCnt,
                             .open_files = OptionInfo.SmbOpenFileCnt,
                             .server_option = ServerOption,
                             .run_option = RunOption};
  const int status = TOV_RunLogging(setup, error);
  if (!error.empty()) return StartFailure("cannot start: %s", error.c_str());
  return status;
}
