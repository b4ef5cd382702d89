// tovreplay [--state STATEFILE | --ask-server] [--nt-hashes FILE] [--keytab FILE] CAPTURE SERVER_ADDRESS...
//
// Runs the capture loop of tovagent over a saved capture, with the settings
// and logs of tovagent, taking each SERVER_ADDRESS as one of the server's
// own addresses, as the live agent takes every address of its adapter.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/logging_run.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "capture/capture.h"
#include "common/address_text.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "platform/console_input.h"

namespace tov {
namespace {

constexpr char kUsage[] =
    "usage: tovreplay [--state STATEFILE | --ask-server] [--nt-hashes FILE] [--keytab FILE] CAPTURE\n"
    "                 SERVER_ADDRESS...\n"
    "\n"
    "Replays CAPTURE (pcap or pcapng; Ethernet, Linux cooked as taken on\n"
    "\"any\", BSD loopback or raw IP) through the capture loop of\n"
    "tovagent, taking each SERVER_ADDRESS (IPv4 dotted decimal, or IPv6, with\n"
    "a %SCOPE number when link-local) as one of the server's addresses.\n"
    "Settings come from TOVagent.ini beside this program and the logs are\n"
    "written where tovagent writes them. Sessions are named by the sign-ins\n"
    "on the wire and by the server's listings recorded in STATEFILE when\n"
    "given, else in the settings' state file; without either, by the wire\n"
    "alone, unless --ask-server asks the local Samba server (smbstatus) as\n"
    "the live agent does. Share folders come from the local Samba\n"
    "configuration (testparm) in every case. SIGINT and SIGTERM end the\n"
    "replay at once: no further frame is read and what was read ahead is\n"
    "not decided. --nt-hashes FILE (or NtHashes in the settings' [Keys])\n"
    "names the server's NT hashes (\"pdbedit -L -w\" lines, readable by its\n"
    "owner only) that decrypt the sessions of its local accounts signed in\n"
    "with NTLMv2. --keytab FILE (or Keytab in the settings' [Keys]) names the\n"
    "server's keytab (readable by its owner only), which names the users of\n"
    "Kerberos sign-ins (a client of the realm testparm names is written in\n"
    "its workgroup) and decrypts their sessions. Exit status 0 at the end of\n"
    "the capture or at a stop, 1 when the replay cannot start, -1 after a\n"
    "read error.\n";

struct Arguments {
  const char* state_file = nullptr;
  const char* nt_hashes = nullptr;
  const char* keytab = nullptr;
  bool ask_server = false;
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

// A line on the terminal that tells how far a long replay has come. It is
// redrawn in place and erased at the end, so that the terminal keeps only
// what the replay says otherwise.
class ProgressLine {
 public:
  static constexpr std::chrono::milliseconds kEvery{250};

  ProgressLine(pcap_t* capture, const char* path) : capture_(capture), start_(tov::platform::SteadyNow()) {
    std::error_code error;
    size_ = std::filesystem::file_size(path, error);
    if (error) size_ = 0;
  }

  void See(const RunCounters& counters, bool final) {
    if (final) {
      Put("");
      return;
    }
    const double seconds = std::chrono::duration<double>(tov::platform::SteadyNow() - start_).count();
    const auto read = SavedCaptureOffset(capture_);
    char text[160];
    const int n = std::snprintf(text, sizeof text, "tovreplay: %s%.0f frames/s, %llu records written",
                                ShareRead(read).c_str(), static_cast<double>(counters.frames_read) / seconds,
                                static_cast<unsigned long long>(counters.records_written));
    if (const auto left = SecondsLeft(Done(read, counters), seconds);
        left && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ", %s left", Duration(*left).c_str());
    }
    Put(text);
  }

 private:
  // "42 % read, " of a capture whose file tells where it is, else nothing.
  std::string ShareRead(std::optional<std::uint64_t> read) const {
    if (!read || size_ == 0) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %% read, ", 100.0 * static_cast<double>(*read) / static_cast<double>(size_));
    return text;
  }

  // The share of the whole replay done: the capture is read ahead of the
  // decisions by as much as the queue holds, so what is read counts as
  // done in the proportion of its messages decided.
  std::optional<double> Done(std::optional<std::uint64_t> read, const RunCounters& counters) const {
    if (!read || size_ == 0 || counters.messages_read == 0) return std::nullopt;
    const double decided = static_cast<double>(counters.messages_decided) / static_cast<double>(counters.messages_read);
    return std::min(1.0, static_cast<double>(*read) / static_cast<double>(size_)) * std::min(1.0, decided);
  }

  // At the pace so far.
  static std::optional<double> SecondsLeft(std::optional<double> done, double seconds) {
    if (!done || *done <= 0) return std::nullopt;
    return seconds * (1 - *done) / *done;
  }

  static std::string Duration(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
      std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
  }

  // Over the line before: blanks cover what the new text does not, and the
  // cursor stays at the line's start, where an empty text leaves it clean.
  void Put(const std::string& text) {
    std::string out = "\r" + text;
    if (text.size() < shown_) out.append(shown_ - text.size(), ' ');
    if (text.empty() || text.size() < shown_) out += '\r';
    if (out == "\r") return;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    shown_ = text.size();
  }

  pcap_t* capture_;
  std::uintmax_t size_ = 0;
  tov::platform::SteadyTime start_;
  std::size_t shown_ = 0;  // characters of the line on the terminal
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments args;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--state" && i + 1 < argc && args.state_file == nullptr && !args.ask_server) {
      args.state_file = argv[++i];
    } else if (arg == "--nt-hashes" && i + 1 < argc && args.nt_hashes == nullptr) {
      args.nt_hashes = argv[++i];
    } else if (arg == "--keytab" && i + 1 < argc && args.keytab == nullptr) {
      args.keytab = argv[++i];
    } else if (arg == "--ask-server" && args.state_file == nullptr && !args.ask_server) {
      args.ask_server = true;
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

int ReplayMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  OptionInfoLoad();

  const auto args = ParseArguments(argc, argv);
  if (!args) {
    return StartFailure(
        "usage: tovreplay [--state STATEFILE | --ask-server] [--nt-hashes FILE] [--keytab FILE] CAPTURE "
        "SERVER_ADDRESS...");
  }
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
  if (args->nt_hashes != nullptr) {
    if (std::strlen(args->nt_hashes) >= sizeof KeysOption.NtHashes) {
      return StartFailure("the NT hashes file path is longer than %d bytes", kPathBufSize - 1);
    }
    std::strcpy(KeysOption.NtHashes, args->nt_hashes);
  }
  if (args->keytab != nullptr) {
    if (std::strlen(args->keytab) >= sizeof KeysOption.Keytab) {
      return StartFailure("the keytab file path is longer than %d bytes", kPathBufSize - 1);
    }
    std::strcpy(KeysOption.Keytab, args->keytab);
  }

  if (std::string unwritable; !tov::logs::CheckLogFolderWritable(unwritable)) return StartFailure("%s", unwritable.c_str());

  std::string error;
  const OpenedCapture capture = OpenSaved(args->capture, error);
  if (!capture.handle) return StartFailure("%s", error.c_str());

  LoggingRun setup = LoggingRunOf(capture.handle.get(), capture.link, /*live=*/false, std::move(servers));
  setup.ask_server = args->ask_server;
  // A pipe or a file gets nothing of it: only a person at a terminal waits.
  std::optional<ProgressLine> progress;
  if (tov::platform::StandardErrorIsTerminal()) {
    progress.emplace(capture.handle.get(), args->capture);
    setup.progress = {ProgressLine::kEvery, [&progress](const RunCounters& c, bool final) { progress->See(c, final); }};
  }
  const int status = RunLogging(setup, error);
  if (!error.empty()) return StartFailure("cannot start: %s", error.c_str());
  return status;
}

}  // namespace tov

int main(int argc, char** argv) {
  return tov::ReplayMain(argc, argv);
}
