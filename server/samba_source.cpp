#include "server/samba_source.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/address_text.h"
#include "logs/logs.h"
#include "platform/child_process.h"
#include "platform/process_age.h"

namespace tov {
namespace {

// Keeps the members in the order smbstatus wrote them: rows follow it.
using Json = nlohmann::ordered_json;

// smbstatus's output grows with the sessions and open files of the server;
// this leaves room for many thousands of opens.
constexpr std::size_t kMaxSmbStatusOutput = 64u << 20;

const Json* Member(const Json* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// smbstatus writes ids as strings and counters as numbers; both read as text.
std::optional<std::string> Text(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return std::nullopt;
}

void SetIf(StateRow& row, const char* name, const std::optional<std::string>& value) {
  if (value) row.Set(name, *value);
}

std::optional<std::string> ServerPid(const Json& entry) { return Text(Member(Member(&entry, "server_id"), "pid")); }

// "ipv4:ADDR:PORT" and "ipv6:ADDR:PORT" (the address unbracketed, as
// Samba's socket addresses write it) give ADDR in the form the capture
// writes: canonical, an IPv4-mapped one as the IPv4 address. Any other
// transport falls back to the name smbstatus shows.
std::optional<std::string> ClientAddress(const Json& session) {
  const auto host = Text(Member(&session, "hostname"));
  if (host && (host->starts_with("ipv4:") || host->starts_with("ipv6:"))) {
    const std::string_view rest = std::string_view(*host).substr(5);
    const std::string_view address = rest.substr(0, rest.rfind(':'));
    if (const auto parsed = ParseAddress(address)) return AddressText(*parsed);
    return std::string(address);
  }
  return Text(Member(&session, "remote_machine"));
}

// The dialect as Windows names it.
std::string DialectText(std::string_view samba) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"SMB2_02", "2.0.2"}, {"SMB2_10", "2.1"}, {"SMB3_00", "3.0"}, {"SMB3_02", "3.0.2"}, {"SMB3_11", "3.1.1"}};
  for (const auto& [from, to] : kNames) {
    if (samba == from) return std::string(to);
  }
  return std::string(samba);
}

// The access mask as a number: smbstatus gives {"hex": "0x..."}.
std::optional<std::string> AccessMask(const Json& open) {
  const Json* mask = Member(&open, "access_mask");
  if (mask != nullptr && mask->is_number()) return Text(mask);
  const auto hex = Text(Member(mask, "hex"));
  if (!hex) return std::nullopt;
  std::string_view digits(*hex);
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::to_string(value);
}

bool IsCollection(const Json* v) { return v == nullptr || v->is_object() || v->is_array(); }

template <typename Fn>
void Each(const Json* collection, Fn fn) {
  if (collection == nullptr) return;
  for (const Json& entry : *collection) {
    if (entry.is_object() && !fn(entry)) return;
  }
}

// One smbstatus report, with its sessions and opens indexed by the smbd
// process that serves them: an open names its process, not its session.
class Report {
 public:
  Report(const Json* sessions, const Json* tree_connects, const Json* open_files)
      : sessions_(sessions), tree_connects_(tree_connects), open_files_(open_files) {
    Each(sessions_, [&](const Json& s) {
      if (const auto pid = ServerPid(s)) session_of_pid_.emplace(*pid, &s);  // the first one wins
      return true;
    });
    EachOpen([&](const Json&, const Json& open) {
      if (const auto pid = ServerPid(open)) ++opens_of_pid_[*pid];
      return true;
    });
  }

  const Json* sessions() const { return sessions_; }
  const Json* tree_connects() const { return tree_connects_; }

  template <typename Fn>
  void EachOpen(Fn fn) const {
    Each(open_files_, [&](const Json& file) {
      bool go_on = true;
      Each(Member(&file, "opens"), [&](const Json& open) { return go_on = fn(file, open); });
      return go_on;
    });
  }

  const Json* SessionOfPid(const std::optional<std::string>& pid) const {
    const auto it = pid ? session_of_pid_.find(*pid) : session_of_pid_.end();
    return it == session_of_pid_.end() ? nullptr : it->second;
  }
  std::uint64_t OpensOfPid(const std::optional<std::string>& pid) const {
    const auto it = pid ? opens_of_pid_.find(*pid) : opens_of_pid_.end();
    return it == opens_of_pid_.end() ? 0 : it->second;
  }

 private:
  const Json* sessions_;
  const Json* tree_connects_;
  const Json* open_files_;
  std::map<std::string, const Json*> session_of_pid_;
  std::map<std::string, std::uint64_t> opens_of_pid_;
};

// smbstatus lists a session whose sign-in is still running under this
// name. Nobody is signed in yet: a record must not carry it, and the wire's
// sign-in names the user until a listing shows the server's name.
bool SigningIn(const Json& s) { return Text(Member(&s, "username")) == "(auth in progress)"; }

StateRow SessionStateRow(const Report& report, const Json& s) {
  const auto pid = ServerPid(s);
  StateRow row;
  SetIf(row, "SessionId", Text(Member(&s, "session_id")));
  SetIf(row, "ClientComputerName", ClientAddress(s));
  SetIf(row, "ClientUserName", Text(Member(&s, "username")));
  if (const auto dialect = Text(Member(&s, "session_dialect"))) row.Set("Dialect", DialectText(*dialect));
  row.Set("NumOpens", std::to_string(report.OpensOfPid(pid)));
  if (pid) {
    std::int64_t pid_number = 0;
    std::from_chars(pid->data(), pid->data() + pid->size(), pid_number);
    if (const auto age = platform::ProcessAgeSeconds(pid_number)) row.Set("SecondsExists", std::to_string(*age));
  }
  row.Set("SmbInstance", "0");
  return row;
}

StateRow OpenFileStateRow(const Report& report, const Json& file, const Json& open) {
  StateRow row;
  SetIf(row, "FileId", Text(Member(Member(&file, "fileid"), "inode")));
  const Json* session = report.SessionOfPid(ServerPid(open));
  if (session != nullptr) SetIf(row, "SessionId", Text(Member(session, "session_id")));
  const std::string folder = Text(Member(&file, "service_path")).value_or("");
  const std::string name = Text(Member(&file, "filename")).value_or("");
  // The share root is "." to Samba; to the snapshot it is the folder itself.
  const std::string relative = name == "." ? "" : name;
  row.Set("Path", folder.ends_with('/') ? folder + relative : folder + "/" + relative);
  row.Set("ShareRelativePath", relative);
  if (session != nullptr) {
    SetIf(row, "ClientComputerName", ClientAddress(*session));
    SetIf(row, "ClientUserName", Text(Member(session, "username")));
  }
  SetIf(row, "Permissions", AccessMask(open));
  return row;
}

// A tree connect under smbstatus's own keys: the tree id and session id
// are those of the wire, the service the share's name.
StateRow TreeConnectStateRow(const Json& tcon) {
  StateRow row;
  for (const char* key : {"tcon_id", "session_id", "service", "machine", "connected_at"}) {
    SetIf(row, key, Text(Member(&tcon, key)));
  }
  return row;
}

void VisitRows(const Report& report, StateQuery query, RowVisitor& visitor) {
  if (query == StateQuery::Sessions) {
    Each(report.sessions(), [&](const Json& s) { return SigningIn(s) || visitor.Row(SessionStateRow(report, s)); });
  } else if (query == StateQuery::TreeConnects) {
    Each(report.tree_connects(), [&](const Json& t) { return visitor.Row(TreeConnectStateRow(t)); });
  } else {
    report.EachOpen([&](const Json& file, const Json& open) { return visitor.Row(OpenFileStateRow(report, file, open)); });
  }
}

}  // namespace

// Servers older than the tree-connect listing write no "tcons": they list
// no trees, which is no failure.
bool VisitSmbStatusReport(const std::string& json_text, std::initializer_list<QueryVisit> visits,
                          std::string& failure) {
  const Json doc = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  const Json* sessions = Member(&doc, "sessions");
  const Json* tree_connects = Member(&doc, "tcons");
  const Json* open_files = Member(&doc, "open_files");
  if (!doc.is_object() || !IsCollection(sessions) || !IsCollection(tree_connects) || !IsCollection(open_files)) {
    failure = doc.is_discarded() ? "wrote no valid JSON" : "wrote JSON of an unknown layout";
    return false;
  }
  try {
    const Report report(sessions, tree_connects, open_files);
    for (const QueryVisit& visit : visits) VisitRows(report, visit.query, visit.visitor);
    return true;
  } catch (const std::exception& e) {
    // Every read checks the value's type first; this is the edge where the
    // library could still throw.
    failure = e.what();
    return false;
  }
}

bool SambaStatusSource::List(std::initializer_list<QueryVisit> visits) {
  std::string text;
  std::string failure;
  const bool ok = RunSmbStatus(text, failure) && VisitSmbStatusReport(text, visits, failure);
  NoteOutcome(ok, failure);
  return ok;
}

bool SambaStatusSource::TryQuery(StateQuery query, CaptureTime, RowVisitor& visitor) {
  return List({{query, visitor}});
}

bool SambaStatusSource::TryQuerySessionsAndTrees(CaptureTime, RowVisitor& sessions, RowVisitor& trees) {
  return List({{StateQuery::Sessions, sessions}, {StateQuery::TreeConnects, trees}});
}

bool SambaStatusSource::RunSmbStatus(std::string& json_text, std::string& failure) {
  std::vector<std::string> argv = {tools_.smbstatus, "--json"};
  if (!tools_.smb_conf.empty()) argv.insert(argv.end(), {"-s", tools_.smb_conf});
  platform::ChildRun run = platform::RunChild(argv, tools_.time_limit_ms, kMaxSmbStatusOutput);
  if (run.outcome == platform::ChildRun::Outcome::Exited && run.exit_code == 0) {
    json_text = std::move(run.output);
    return true;
  }
  failure = platform::DescribeChildRun(run, tools_.time_limit_ms);
  return false;
}

// One Warn line when a run of failures starts; the frames of a server whose
// smbstatus keeps failing would otherwise flood the error log.
void SambaStatusSource::NoteOutcome(bool ok, const std::string& failure) {
  if (!ok && !failing_) {
    TOV_ERR_LOG(Warn, "SambaStatusSource", "%s %s: no sessions or open files until it answers again\n",
                tools_.smbstatus.c_str(), failure.c_str());
  }
  failing_ = !ok;
}

}  // namespace tov
