// Both snapshots read the same way: every row of the query result becomes a
// table row, property by property, with absent values left zero or empty.
// A tree connect is looked up the same way, one row at most.
#include <cstring>
#include <string_view>

#include "common/decimal.h"
#include "common/utf.h"
#include "logs/logs.h"
#include "server/open_file.h"
#include "server/session.h"
#include "server/tree_connect.h"

namespace tov {

namespace {

using tov::StateRow;

// An absent property leaves the field as it was, so whatever was in the field before stays.
void Text(const StateRow& row, const char* name, auto& field) {
  if (auto v = row.Property(name)) field.assign_utf8(*v);
}
// Like Text, an absent property leaves the field alone; the text is parsed by the parser of the
// field's width.
void Num(const StateRow& row, const char* name, std::uint64_t& field) {
  if (auto v = row.Property(name)) field = tov::ParseUnsigned64(*v);
}
void Num(const StateRow& row, const char* name, std::int32_t& field) {
  if (auto v = row.Property(name)) field = tov::ParseDecimal32(*v);
}

// The level-5 console dump of one row: each property's text form as the
// source gave it, nothing for an absent one.
template <std::size_t K>
void Dump(const StateRow& row, const char* title, const char* const (&names)[K]) {
  // Returns before any lookup when level 5 is off, so the dump costs nothing then.
  if (!logs::TraceOn(5)) return;
  logs::ConsolePrint("------- %s -------\n", title);
  for (const char* name : names) {
    const auto v = row.Property(name);
    // %.*s with the value's size needs no terminator; an absent property prints the name with an
    // empty value.
    logs::ConsolePrint("%s : %.*s\n", name, v ? static_cast<int>(v->size()) : 0, v ? v->data() : "");
  }
  logs::ConsoleWrite("-------------------------------\n\n");
}

template <typename RowT, typename FillFn>
class SnapshotVisitor final : public tov::RowVisitor {
 public:
  SnapshotVisitor(RowT* table, std::int32_t limit, FillFn fill) : table_(table), limit_(limit), fill_(fill) {}
  bool Row(const StateRow& row) override {
    // The check comes before the write, so once limit rows are stored the next row only sets
    // overflowed_ and stops: a listing of exactly limit rows never overflows.
    if (count_ >= limit_) {
      overflowed_ = true;
      return false;
    }
    RowT& out = table_[count_++];
    // Zeroed first because Text and Num leave absent fields alone and the slot may still hold an
    // earlier snapshot's row.
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    fill_(row, out);
    return true;  // one more row tells whether the table was too small
  }
  std::int32_t count() const { return count_; }
  bool overflowed() const { return overflowed_; }

 private:
  RowT* table_;
  std::int32_t limit_;
  FillFn fill_;
  std::int32_t count_ = 0;
  bool overflowed_ = false;
};

// Rows past the table are never seen by the handlers, so their clients go
// unlogged; said once per run of such snapshots, naming the setting.
void NoteOverflow(tov::StateSource& source, tov::StateQuery query, std::int32_t limit, bool overflowed) {
  // One flag per query kind, kept on the source; a snapshot that fits resets it, so the warning
  // returns only after a run that fit.
  bool& noted = source.OverflowNoted(query);
  if (overflowed && !noted) {
    const bool sessions = query == tov::StateQuery::Sessions;
    const char* function = sessions ? "TOV_SMB_SessionGet" : "TOV_SMB_OpenFileGet";
    TOV_ERR_LOG(Warn, function, "the server lists more %s than the table holds (%d): raise %s\n",
                sessions ? "sessions" : "open files", limit, sessions ? "SessionSetupCnt" : "SmbOpenFileCnt");
  }
  noted = overflowed;
}

template <typename RowT, typename FillFn>
std::int32_t Snapshot(tov::StateSource& source, tov::StateQuery query, tov::CaptureTime t, RowT* table,
                      std::int32_t limit, FillFn fill) {
  // Neither a null table nor a non-positive limit queries the source, so the overflow flag is left
  // unchanged too.
  if (table == nullptr || limit <= 0) return 0;
  SnapshotVisitor<RowT, FillFn> visitor(table, limit, fill);
  source.Query(query, t, visitor);
  NoteOverflow(source, query, limit, visitor.overflowed());
  return visitor.count();
}

// The order the dump prints; the same names FillSession reads.
constexpr const char* kSessionProperties[] = {"SessionId",     "ScopeName",   "ClusterNodeName", "ClientComputerName",
                                              "ClientUserName", "NumOpens",    "SecondsIdle",     "SecondsExists",
                                              "Dialect",        "TransportName", "SmbInstance"};

constexpr const char* kOpenFileProperties[] = {
    "FileId",         "SmbInstance", "SessionId",  "ScopeName", "ClusterNodeName",       "Path",      "ShareRelativePath",
    "ClientComputerName", "ClientUserName", "Permissions", "Locks", "ContinuouslyAvailable", "Encrypted", "Signed"};

void FillSession(const StateRow& row, SessionRow& s) {
  Num(row, "SessionId", s.SessionId);
  Text(row, "ScopeName", s.ScopeName);
  Text(row, "ClusterNodeName", s.ClusterNodeName);
  Text(row, "ClientComputerName", s.ClientComputerName);
  Text(row, "ClientUserName", s.ClientUserName);
  Num(row, "NumOpens", s.NumOpens);
  Num(row, "SecondsIdle", s.SecondsIdle);
  Num(row, "SecondsExists", s.SecondsExists);
  Text(row, "Dialect", s.Dialect);
  Text(row, "TransportName", s.TransportName);
  Num(row, "SmbInstance", s.SmbInstance);
}

// Only the rows of one client address fill the table; the level-5 dump still
// shows the rows the whole snapshot would have held.
class ClientSessionsVisitor final : public tov::RowVisitor {
 public:
  ClientSessionsVisitor(std::string_view address, SessionRow* table, std::int32_t limit)
      : address_(address), table_(table), limit_(limit) {}
  bool Row(const StateRow& row) override {
    // listed_ counts rows of every client, so the dump shows as many rows as a full snapshot's
    // table could hold.
    if (listed_++ < limit_) Dump(row, "TOV_SMB_Session", kSessionProperties);
    // A row without ClientComputerName yields an empty optional, which never equals the address,
    // so it is skipped.
    if (row.Property("ClientComputerName") != address_) return true;
    // Only this client's rows count toward the limit, since other clients' rows never fill the
    // table.
    if (count_ >= limit_) {
      overflowed_ = true;
      return false;
    }
    SessionRow& out = table_[count_++];
    std::memset(static_cast<void*>(&out), 0, sizeof out);
    FillSession(row, out);
    return true;
  }
  // The level-5 dump shows every row, so only below it are others skipped.
  std::optional<std::string_view> OnlyClient() const override {
    return tov::logs::TraceLevel() >= 5 ? std::nullopt : std::optional<std::string_view>(address_);
  }
  std::int32_t count() const { return count_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::string_view address_;
  SessionRow* table_;
  std::int32_t limit_;
  std::int64_t listed_ = 0;
  std::int32_t count_ = 0;
  bool overflowed_ = false;
};

class TreeConnectVisitor final : public tov::RowVisitor {
 public:
  TreeConnectVisitor(std::uint64_t session_id, std::uint32_t tree_id, TreeConnectRow& found)
      : session_id_(session_id), tree_id_(tree_id), found_(found) {}
  bool Row(const StateRow& row) override {
    std::uint64_t session_id = 0;
    std::uint64_t tree_id = 0;
    // Tree rows use their own keys, session_id and tcon_id; an absent key stays 0.
    Num(row, "session_id", session_id);
    Num(row, "tcon_id", tree_id);
    // The 32-bit tree id is widened for the compare, so a tcon_id above 32 bits never matches.
    if (session_id != session_id_ || tree_id != tree_id_) return true;
    found_ = TreeConnectRow{};
    found_.SessionId = session_id_;
    found_.TreeId = tree_id_;
    Text(row, "service", found_.ShareName);
    matched_ = true;
    // Stops the visit at the first match, so at most one row is read.
    return false;
  }
  bool matched() const { return matched_; }

 private:
  std::uint64_t session_id_;
  std::uint32_t tree_id_;
  TreeConnectRow& found_;
  bool matched_ = false;
};

}  // namespace

std::int32_t ListSessionRows(tov::StateSource& source, tov::CaptureTime t, SessionRow* SessionRows,
                                std::int32_t SmbDataMaxCount) {
  return Snapshot(source, tov::StateQuery::Sessions, t, SessionRows, SmbDataMaxCount,
                  [](const StateRow& row, SessionRow& s) {
                    FillSession(row, s);
                    // Only rows that fit the table are dumped, since a row past the limit never
                    // reaches this fill.
                    Dump(row, "TOV_SMB_Session", kSessionProperties);
                  });
}

std::int32_t ListSessionRowsOfClient(tov::StateSource& source, tov::CaptureTime t, std::u16string_view ClientIp,
                                  SessionRow* SessionRows, std::int32_t SmbDataMaxCount) {
  if (SessionRows == nullptr || SmbDataMaxCount <= 0) return 0;
  char address[64];
  tov::Utf16ToUtf8(ClientIp, address, sizeof address);
  // The visitor holds a view of address, which lives until the query below has returned.
  ClientSessionsVisitor visitor(address, SessionRows, SmbDataMaxCount);
  source.Query(tov::StateQuery::Sessions, t, visitor);
  NoteOverflow(source, tov::StateQuery::Sessions, SmbDataMaxCount, visitor.overflowed());
  return visitor.count();
}

std::int32_t FindSessionRow(const SessionRow* SessionRows, std::int32_t count,
                                 std::u16string_view ClientIp, std::uint64_t SessionId) {
  // A linear search needing both the client and the id: the same id under another client address
  // gives -1.
  for (std::int32_t r = 0; r < count; ++r) {
    if (SessionRows[r].ClientComputerName == ClientIp && SessionRows[r].SessionId == SessionId) return r;
  }
  return -1;
}

std::int32_t ListOpenFileRows(tov::StateSource& source, tov::CaptureTime t, OpenFileRow* OpenFileRows,
                                 std::int32_t SmbDataMaxCount) {
  return Snapshot(source, tov::StateQuery::OpenFiles, t, OpenFileRows, SmbDataMaxCount,
                  [](const StateRow& row, OpenFileRow& f) {
                    Num(row, "FileId", f.FileId);
                    Num(row, "SmbInstance", f.SmbInstance);
                    Num(row, "SessionId", f.SessionId);
                    Text(row, "ScopeName", f.ScopeName);
                    Text(row, "ClusterNodeName", f.ClusterNodeName);
                    Text(row, "Path", f.Path);
                    Text(row, "ShareRelativePath", f.ShareRelativePath);
                    Text(row, "ClientComputerName", f.ClientComputerName);
                    Text(row, "ClientUserName", f.ClientUserName);
                    Num(row, "Permissions", f.Permissions);
                    Num(row, "Locks", f.Locks);
                    Num(row, "ContinuouslyAvailable", f.ContinuouslyAvailable);
                    Num(row, "Encrypted", f.Encrypted);
                    Num(row, "Signed", f.Signed);
                    Dump(row, "TOV_SMB_OpenFile", kOpenFileProperties);
                  });
}

bool FindTreeConnect(tov::StateSource& source, tov::CaptureTime t, std::uint64_t SessionId,
                             std::uint32_t TreeId, TreeConnectRow& found) {
  TreeConnectVisitor visitor(SessionId, TreeId, found);
  source.Query(tov::StateQuery::TreeConnects, t, visitor);
  // A match with no service name counts as not found, even though found has already been reset and
  // given the ids.
  return visitor.matched() && !found.ShareName.empty();
}

}  // namespace tov
