#include "platform/samba_shares.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_stat.h"

namespace tov::platform {
namespace {

constexpr int kTestparmTimeLimitMs = 5000;
constexpr std::size_t kMaxTestparmOutput = 16u << 20;

struct Share {
  std::string name;
  std::string path;
};

using SteadyClock = std::chrono::steady_clock;

// [global]'s names of the server itself, as testparm wrote them (empty:
// not set, Samba's default applies).
struct GlobalNames {
  std::string workgroup;
  std::string netbios_name;
};

struct ShareTable {
  std::string testparm = "/usr/bin/testparm";
  std::string smb_conf;
  std::chrono::seconds reread_after{60};
  bool tried = false;  // testparm has been run
  bool read = false;   // and its last run gave the share list
  std::vector<Share> shares;
  GlobalNames names;
  // The configuration file the last run loaded, and its modification time
  // then (nothing when either is unknown).
  std::string loaded_conf;
  std::optional<std::int64_t> loaded_mtime_ns;
  SteadyClock::time_point last_run{};
};

ShareTable& Table() {
  static ShareTable table;
  return table;
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// testparm -s writes every section as "[name]" followed by "\tkey = value"
// lines. Sections without a path (global, homes, printers) define no
// folder; a path with Samba's %-substitutions is kept as written and so
// names no real folder.
std::vector<Share> ParseTestparm(const std::string& output, GlobalNames& names) {
  std::vector<Share> shares;
  std::istringstream lines(output);
  std::string raw;
  std::string section;
  while (std::getline(lines, raw)) {
    const std::string_view line = Trim(raw);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (section.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (EqualIgnoringAsciiCase(section, "global")) {
      if (EqualIgnoringAsciiCase(key, "workgroup")) names.workgroup = Trim(line.substr(eq + 1));
      if (EqualIgnoringAsciiCase(key, "netbios name")) names.netbios_name = Trim(line.substr(eq + 1));
      continue;
    }
    if (!EqualIgnoringAsciiCase(key, "path")) continue;
    shares.push_back({section, std::string(Trim(line.substr(eq + 1)))});
  }
  return shares;
}

// testparm names the file it loads on standard error: "Load smb config
// files from PATH".
std::string LoadedConfiguration(const ChildRun& run, const std::string& asked) {
  if (!asked.empty()) return asked;
  static constexpr std::string_view kPrefix = "Load smb config files from ";
  std::istringstream lines(run.errors);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(kPrefix)) return std::string(Trim(std::string_view(line).substr(kPrefix.size())));
  }
  return "";
}

// A run that ended by itself is read whatever its status: testparm also
// ends with 1 for a configuration it only warns about.
void ReadShares(ShareTable& table) {
  std::vector<std::string> argv = {table.testparm, "-s"};
  if (!table.smb_conf.empty()) argv.push_back(table.smb_conf);
  table.tried = true;
  table.last_run = SteadyNow();
  const ChildRun run = RunChild(argv, kTestparmTimeLimitMs, kMaxTestparmOutput);
  table.read = run.outcome == ChildRun::Outcome::Exited;
  table.names = {};
  table.shares = table.read ? ParseTestparm(run.output, table.names) : std::vector<Share>{};
  table.loaded_conf = table.read ? LoadedConfiguration(run, table.smb_conf) : "";
  table.loaded_mtime_ns =
      table.loaded_conf.empty() ? std::nullopt : ModificationTimeNs(table.loaded_conf.c_str());
}

const Share* Find(const ShareTable& table, std::string_view name) {
  const auto it = std::find_if(table.shares.begin(), table.shares.end(),
                               [&](const Share& s) { return EqualIgnoringAsciiCase(s.name, name); });
  return it == table.shares.end() ? nullptr : &*it;
}

// Shares can be added while the program runs, but a client asking for
// shares that do not exist must not make the agent run testparm per
// request: it runs again only when its configuration file has changed (or
// the last run failed, or named no file), and at most once a minute.
bool MayReadAgain(const ShareTable& table) {
  if (SteadyNow() - table.last_run < table.reread_after) return false;
  if (!table.read || table.loaded_conf.empty() || !table.loaded_mtime_ns) return true;
  return ModificationTimeNs(table.loaded_conf.c_str()) != table.loaded_mtime_ns;
}

const Share* FindShare(std::string_view name) {
  ShareTable& table = Table();
  if (!table.tried) ReadShares(table);
  if (const Share* share = Find(table, name)) return share;
  if (!MayReadAgain(table)) return nullptr;
  ReadShares(table);
  return Find(table, name);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void SetSambaShareTools(std::string testparm, std::string smb_conf, std::chrono::seconds reread_after) {
  Table() = ShareTable{std::move(testparm), std::move(smb_conf), reread_after};
}

void LoadSambaShares() { ReadShares(Table()); }

// Samba's defaults where the configuration sets none: the workgroup
// "WORKGROUP", the NetBIOS name the host name's first label in capitals.
std::vector<std::string> SambaLocalDomains() {
  const GlobalNames& names = Table().names;
  std::string netbios = names.netbios_name;
  if (netbios.empty()) {
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) == 0) netbios = std::string_view(host).substr(0, std::string_view(host).find('.'));
    std::transform(netbios.begin(), netbios.end(), netbios.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  std::vector<std::string> domains = {names.workgroup.empty() ? "WORKGROUP" : names.workgroup};
  if (!netbios.empty()) domains.push_back(netbios);
  return domains;
}

// The host is not checked: a network path in the records always names this
// server, by whatever name or address the client used.
bool ResolveNetworkPath(std::string_view unc_utf8, char* out, std::size_t cap) {
  if (cap == 0 || !unc_utf8.starts_with("\\\\")) return false;
  std::string_view rest = unc_utf8.substr(2);
  const std::size_t host_end = std::find_if(rest.begin(), rest.end(), IsSeparator) - rest.begin();
  if (host_end == 0 || host_end == rest.size()) return false;
  rest.remove_prefix(host_end + 1);
  const std::size_t share_end = std::find_if(rest.begin(), rest.end(), IsSeparator) - rest.begin();
  const std::string_view share_name = rest.substr(0, share_end);
  if (share_name.empty()) return false;
  const Share* share = FindShare(share_name);
  if (share == nullptr) return false;

  std::string local = share->path;
  if (share_end < rest.size()) {
    std::string tail(rest.substr(share_end + 1));
    std::replace(tail.begin(), tail.end(), '\\', '/');
    if (!local.ends_with('/')) local += '/';
    local += tail;
  }
  if (local.size() + 1 > cap) return false;
  std::memcpy(out, local.c_str(), local.size() + 1);
  return true;
}

}  // namespace tov::platform
