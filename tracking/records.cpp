#include "tracking/records.h"

#include "logs/record.h"
#include "server/file_probe.h"
#include "smb2/status.h"

namespace tov {

namespace {

constexpr std::u16string_view kRenameJoin = u" >> ";

// The share's name in a network path "\\server\share\"; empty for a local
// folder, whose share name the entry does not hold.
std::u16string_view ShareNameOf(std::u16string_view share_path) {
  if (!share_path.starts_with(u"\\\\")) return {};
  const std::u16string_view after_server = share_path.substr(2);
  const std::size_t server_end = after_server.find(u'\\');
  if (server_end == std::u16string_view::npos) return {};
  const std::u16string_view share = after_server.substr(server_end + 1);
  return share.substr(0, share.find(u'\\'));
}

logs::Record RecordOf(logs::RecordLevel level, const AccessEntry& e, const RecordTime& time,
                    std::u16string_view share_path) {
  logs::Record r{};
  r.Level = level;
  r.TimeText = time.TimeText.view();
  r.PacketUsec = time.PacketUsec;
  r.PacketTime = time.PacketTime;
  r.ProcessId = e.ProcessId;
  r.SessionId = e.SessionId;
  r.TreeId = e.TreeId;
  r.ServerIp = e.ServerIp.view();
  r.ServerPort = e.ServerPort.view();
  r.ClientIp = e.ClientIp.view();
  r.ClientPort = e.ClientPort.view();
  r.ClientComputerName = e.ClientComputerName.view();
  r.ClientUserName = e.ClientUserName.view();
  r.SecondsIdle = e.SecondsIdle;
  r.SecondsExists = e.SecondsExists;
  r.SharePath = share_path;
  r.Share = ShareNameOf(share_path);
  return r;
}

// A Rename names the new name; after a Delete of the same client it is
// "old >> new" (file names cannot hold '>', so the join is unambiguous).
void SetNames(logs::Record& r, std::int32_t kind, std::u16string_view name) {
  r.Name = name;
  if (kind != kKindRename) {
    r.File = name;
    return;
  }
  const std::size_t join = name.find(kRenameJoin);
  if (join == std::u16string_view::npos) {
    r.RenameTo = name;
    return;
  }
  r.File = name.substr(0, join);
  r.RenameTo = name.substr(join + kRenameJoin.size());
}

// The JSON log's status and create action; a refused request is marked so
// that the data log may leave it out. `status` holds the status's text.
void SetAnswer(logs::Record& r, const tov::smb2::Answer* answer, tov::smb2::StatusText& status) {
  if (answer == nullptr) return;
  status = tov::smb2::StatusTextOf(answer->status);
  r.Status = status.text;
  r.Refused = tov::smb2::Refused(answer->status);
  if (answer->create_action) r.CreateAction = tov::smb2::CreateActionName(*answer->create_action);
}

}  // namespace

void WriteConnectRecord(const AccessEntry& e, const RecordTime& time) {
  logs::WriteRecord(RecordOf(logs::RecordLevel::Connect, e, time, e.SharePath.view()));
}

void WriteShareAccessRecord(const AccessEntry& e, const RecordTime& time) {
  logs::WriteRecord(RecordOf(logs::RecordLevel::Share, e, time, e.SharePath.view()));
}

void WriteFileAccessRecord(const AccessEntry& e, const RecordTime& time, std::int32_t kind,
                               std::u16string_view sBuffer, const tov::smb2::Answer* answer) {
  WriteFileAccessRecord(e, time, kind, e.SharePath.view(), sBuffer, answer);
}

void WriteFileAccessRecord(const AccessEntry& e, const RecordTime& time, std::int32_t kind,
                               std::u16string_view share_path, std::u16string_view name,
                               const tov::smb2::Answer* answer) {
  logs::Record r = RecordOf(logs::RecordLevel::File, e, time, share_path);
  r.AccessKind = AccessKindName(kind);
  SetNames(r, kind, name);
  tov::smb2::StatusText status;
  SetAnswer(r, answer, status);
  logs::WriteRecord(r);
}

}  // namespace tov
