#include "platform/samba_shares.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/file_stat.h"
#include "platform/stop_signals.h"

namespace tov::platform {
namespace {

constexpr int kTestparmTimeLimitMs = 5000;
constexpr std::size_t kMaxTestparmOutput = 16u << 20;

struct Share {
  std::string name;
  std::string path;
};


// [global]'s names of the server itself, as testparm wrote them (empty:
// not set, Samba's default applies).
struct GlobalNames {
  std::string workgroup;
  std::string netbios_name;
  std::string guest_account;
  std::string realm;
  std::string security;
  std::string server_role;
};

// How often the background reader looks at the configuration file's time
// when nobody asks: every `reread_after`, within these bounds.
constexpr std::chrono::seconds kConfigCheckMin{1};
constexpr std::chrono::seconds kConfigCheckMax{10};

// What testparm gave: read once per run of it and replaced whole.
struct ShareList {
  bool read = false;  // the run gave the share list
  std::vector<Share> shares;
  GlobalNames names;
  // The configuration file the run loaded, and its modification time then
  // (nothing when either is unknown).
  std::string loaded_conf;
  std::optional<std::int64_t> loaded_mtime_ns;
};

struct ShareTools {
  std::string testparm = "/usr/bin/testparm";
  std::string smb_conf;
  std::chrono::seconds reread_after{60};
};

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
      if (EqualIgnoringAsciiCase(key, "guest account")) names.guest_account = Trim(line.substr(eq + 1));
      if (EqualIgnoringAsciiCase(key, "realm")) names.realm = Trim(line.substr(eq + 1));
      if (EqualIgnoringAsciiCase(key, "security")) names.security = Trim(line.substr(eq + 1));
      if (EqualIgnoringAsciiCase(key, "server role")) names.server_role = Trim(line.substr(eq + 1));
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
ShareList RunTestparm(const ShareTools& tools) {
  std::vector<std::string> argv = {tools.testparm, "-s"};
  if (!tools.smb_conf.empty()) argv.push_back(tools.smb_conf);
  const ChildRun run = RunChild(argv, kTestparmTimeLimitMs, kMaxTestparmOutput);
  ShareList list;
  list.read = run.outcome == ChildRun::Outcome::Exited;
  if (!list.read) return list;
  list.shares = ParseTestparm(run.output, list.names);
  list.loaded_conf = LoadedConfiguration(run, tools.smb_conf);
  if (!list.loaded_conf.empty()) list.loaded_mtime_ns = ModificationTimeNs(list.loaded_conf.c_str());
  return list;
}

bool ConfigurationChanged(const ShareList& list) {
  return list.read && !list.loaded_conf.empty() && list.loaded_mtime_ns &&
         ModificationTimeNs(list.loaded_conf.c_str()) != list.loaded_mtime_ns;
}

// The share list, read at start and again, on a thread of its own, when
// the configuration file changes: a decision never waits for testparm.
// Shares can be added while the program runs, but a client asking for
// shares that do not exist must not make the agent run testparm per
// request: a share not found asks for a new run only when the
// configuration has changed (or the last run failed, or named no file),
// and at most once per `reread_after`.
class ShareReader {
 public:
  ~ShareReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void SetTools(ShareTools tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
    list_ = {};
    tried_ = false;
    wanted_ = false;
    ++generation_;
  }

  // Runs testparm now and takes its list.
  void Load() {
    std::unique_lock lock(mutex_);
    ReadNow(lock);
    StartWorker();
  }

  // The folder of the share; nothing when the list does not have it (a
  // new run is asked for, and the answer is for later decisions).
  std::optional<std::string> FolderOf(std::string_view name) {
    std::unique_lock lock(mutex_);
    if (!tried_) ReadNow(lock);
    if (const Share* share = Find(name)) return share->path;
    if (MayReadAgain()) {
      wanted_ = true;
      StartWorker();
      wake_.notify_all();
    }
    return std::nullopt;
  }

  GlobalNames Names() {
    std::lock_guard lock(mutex_);
    return list_.names;
  }

  std::string NameOfFolder(std::string_view folder) {
    const auto bare = [](std::string_view path) {
      while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
      return path;
    };
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(list_.shares.begin(), list_.shares.end(),
                                 [&](const Share& s) { return bare(s.path) == bare(folder); });
    return it == list_.shares.end() ? std::string() : it->name;
  }

 private:
  const Share* Find(std::string_view name) const {
    const auto it = std::find_if(list_.shares.begin(), list_.shares.end(),
                                 [&](const Share& s) { return EqualIgnoringAsciiCase(s.name, name); });
    return it == list_.shares.end() ? nullptr : &*it;
  }

  bool MayReadAgain() const {
    if (SteadyNow() - last_run_ < tools_.reread_after) return false;
    return !list_.read || list_.loaded_conf.empty() || !list_.loaded_mtime_ns || ConfigurationChanged(list_);
  }

  // testparm runs without the lock; a list read for tools since replaced
  // is dropped.
  void ReadNow(std::unique_lock<std::mutex>& lock) {
    const ShareTools tools = tools_;
    const std::uint64_t generation = generation_;
    tried_ = true;
    last_run_ = SteadyNow();
    lock.unlock();
    ShareList list = RunTestparm(tools);
    lock.lock();
    if (generation == generation_) list_ = std::move(list);
  }

  void StartWorker() {
    if (worker_.joinable()) return;
    worker_ = std::thread([this] {
      BlockStopSignalsInThisThread();
      Work();
    });
  }

  void Work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto check_every = std::clamp(tools_.reread_after, kConfigCheckMin, kConfigCheckMax);
      wake_.wait_for(lock, check_every, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      const bool asked = std::exchange(wanted_, false);
      const bool due = SteadyNow() - last_run_ >= tools_.reread_after;
      if (asked ? MayReadAgain() : due && ConfigurationChanged(list_)) ReadNow(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  ShareTools tools_;
  ShareList list_;
  bool tried_ = false;  // testparm has been run for these tools
  bool wanted_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;
  SteadyTime last_run_{};
  std::thread worker_;
};

ShareReader& Reader() {
  static ShareReader reader;
  return reader;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A domain member's workgroup is the domain's name, whose accounts are the
// domain controller's, not its own.
bool DomainMember(const GlobalNames& names) {
  return EqualIgnoringAsciiCase(names.security, "ads") || EqualIgnoringAsciiCase(names.security, "domain") ||
         EqualIgnoringAsciiCase(names.server_role, "member server");
}

std::string WorkgroupOf(const GlobalNames& names) { return names.workgroup.empty() ? "WORKGROUP" : names.workgroup; }

}  // namespace

void SetSambaShareTools(std::string testparm, std::string smb_conf, std::chrono::seconds reread_after) {
  Reader().SetTools(ShareTools{std::move(testparm), std::move(smb_conf), reread_after});
}

void LoadSambaShares() { Reader().Load(); }

std::string SambaShareNameOf(std::string_view folder) { return Reader().NameOfFolder(folder); }

// Samba's defaults where the configuration sets none: the workgroup
// "WORKGROUP", the NetBIOS name the host name's first label in capitals.
std::vector<std::string> SambaLocalDomains() {
  const GlobalNames names = Reader().Names();
  std::string netbios = names.netbios_name;
  if (netbios.empty()) {
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) == 0) netbios = std::string_view(host).substr(0, std::string_view(host).find('.'));
    std::transform(netbios.begin(), netbios.end(), netbios.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  std::vector<std::string> domains;
  if (!DomainMember(names)) domains.push_back(WorkgroupOf(names));
  if (!netbios.empty()) domains.push_back(netbios);
  return domains;
}

SambaDomain SambaDomainNames() {
  const GlobalNames names = Reader().Names();
  return {WorkgroupOf(names), names.realm, DomainMember(names)};
}

std::string SambaGuestAccount() {
  const GlobalNames names = Reader().Names();
  return names.guest_account.empty() ? "nobody" : names.guest_account;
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
  const auto folder = Reader().FolderOf(share_name);
  if (!folder) return false;

  std::string local = *folder;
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
