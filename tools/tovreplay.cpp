// tovreplay [--state STATEFILE] CAPTURE SERVER_IPV4
//
// Runs the capture loop of tovagent over a saved capture, with the settings
// and logs of tovagent, taking SERVER_IPV4 as the server's own address.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_run.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "capture/capture.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "server/sources.h"
#include "tracking/tracking.h"

namespace {

constexpr char kUsage[] =
    "usage: tovreplay [--state STATEFILE] CAPTURE SERVER_IPV4\n"
    "\n"
    "Replays CAPTURE (pcap or pcapng, Ethernet) through the capture loop of\n"
    "tovagent, taking SERVER_IPV4 (dotted decimal) as the server's address.\n"
    "Settings come from TOVagent.ini beside this program and the logs are\n"
    "written where tovagent writes them. Server sessions and open files come\n"
    "from STATEFILE when given, else from the settings' state file, else from\n"
    "the local Samba server. Exit status 0 at the end of the capture, 1 when\n"
    "the replay cannot start, -1 after a read error.\n";

struct Arguments {
  const char* state_file = nullptr;
  const char* capture = nullptr;
  const char* server = nullptr;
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
    } else if (positional == 1 && !arg.starts_with("-")) {
      args.server = argv[i];
      ++positional;
    } else {
      return std::nullopt;
    }
  }
  if (positional != 2) return std::nullopt;
  return args;
}

// Four decimal numbers 0 to 255 joined by dots, without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseDottedIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return address;
}

// The saved capture, checked for Ethernet framing and filtered like a live one.
PcapHandle OpenCapture(const char* path, int& failure) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  PcapHandle handle(pcap_open_offline(path, errbuf));
  if (!handle) {
    failure = StartFailure("cannot read the capture %s: %s", path, errbuf);
    return nullptr;
  }
  const int link = pcap_datalink(handle.get());
  if (link != DLT_EN10MB) {
    const char* name = pcap_datalink_val_to_name(link);
    failure = StartFailure("the capture %s is not Ethernet (link type %d, %s)", path, link, name ? name : "unknown");
    return nullptr;
  }
  bpf_program program{};
  if (pcap_compile(handle.get(), &program, kCaptureFilter, 1, PCAP_NETMASK_UNKNOWN) < 0 ||
      pcap_setfilter(handle.get(), &program) < 0) {
    failure = StartFailure("cannot install the filter \"%s\": %s", kCaptureFilter, pcap_geterr(handle.get()));
    pcap_freecode(&program);
    return nullptr;
  }
  pcap_freecode(&program);
  return handle;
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
  if (!args) return StartFailure("usage: tovreplay [--state STATEFILE] CAPTURE SERVER_IPV4");
  const auto server = ParseDottedIpv4(args->server);
  if (!server) return StartFailure("SERVER_IPV4 is not an IPv4 address in dotted decimal: %s", args->server);
  if (args->state_file != nullptr) {
    if (std::strlen(args->state_file) >= sizeof ServerOption.StateFile) {
      return StartFailure("the state file path is longer than %d bytes", kPathBufSize - 1);
    }
    std::strcpy(ServerOption.StateFile, args->state_file);
  }

  if (std::string unwritable; !tov::logs::CheckLogFolderWritable(unwritable)) return StartFailure("%s", unwritable.c_str());

  int failure = 0;
  const PcapHandle capture = OpenCapture(args->capture, failure);
  if (!capture) return failure;

  std::string error;
  const auto source = OpenStateSource(ServerOption, error);
  if (!source) return StartFailure("cannot read the server state: %s", error.c_str());

  TOV_RunState run;
  if (!TOV_RunStateAllocate(run, *source, OptionInfo.SessionSetupCnt, OptionInfo.AccessDataCnt,
                            OptionInfo.SmbOpenFileCnt)) {
    return StartFailure("not enough memory for the tables the settings ask for");
  }
  tov::StreamFollower follower(FollowerSettingsFor(server->data()));
  // Every record gets the name its lookup gives, however long it takes.
  tov::NameResolver names(tov::NameResolver::Mode::Synchronous, {RunOption.NameCacheSec});
  run.Names = &names;
  const TOV_RunLoop loop{.live = false,
                         .decide_delay_ms = 0,
                         .queue_bytes = static_cast<std::size_t>(RunOption.QueueMiB) << 20,
                         .stop_on_signals = true};
  return TOV_AgentRun(tov::SystemPcap(), capture.get(), follower, run, loop);
}
