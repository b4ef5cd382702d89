#include "tracking/records.h"

#include "logs/record.h"
#include "server/file_probe.h"
#include "smb2/status.h"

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

TOV_Record RecordOf(TOV_RecordLevel level, const TOV_AccessInfo_ST& e, const TOV_RecordTime& time,
                    std::u16string_view share_path) {
  TOV_Record r{};
  r.Level = level;
  r.TimeText = time.TimeText.view();
  r.PacketUsec = time.PacketUsec;
  r.PacketTime = time.PacketTime;
  r.ProcessId = e.ProcessId;
  r.SessionId = e.SessionId;
  r.TreeId = e.TreeId;
  r.SV_IP = e.SV_IP.view();
  r.SV_Port = e.SV_Port.view();
  r.CL_IP = e.CL_IP.view();
  r.CL_Port = e.CL_Port.view();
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
void SetNames(TOV_Record& r, std::int32_t kind, std::u16string_view name) {
  r.Name = name;
  if (kind != TOV_KIND_RENAME) {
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
void SetAnswer(TOV_Record& r, const tov::smb2::Answer* answer, tov::smb2::StatusText& status) {
  if (answer == nullptr) return;
  status = tov::smb2::StatusTextOf(answer->status);
  r.Status = status.text;
  r.Refused = tov::smb2::Refused(answer->status);
  if (answer->create_action) r.CreateAction = tov::smb2::CreateActionName(*answer->create_action);
}

}  // namespace

void TOV_ConnectRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time) {
  TOV_RecordWrite(RecordOf(TOV_RecordLevel::Connect, e, time, e.SharePath.view()));
}

void TOV_ShareAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time) {
  TOV_RecordWrite(RecordOf(TOV_RecordLevel::Share, e, time, e.SharePath.view()));
}

void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time, std::int32_t kind,
                               std::u16string_view sBuffer, const tov::smb2::Answer* answer) {
  TOV_FileAccessRecordWrite(e, time, kind, e.SharePath.view(), sBuffer, answer);
}

void TOV_FileAccessRecordWrite(const TOV_AccessInfo_ST& e, const TOV_RecordTime& time, std::int32_t kind,
                               std::u16string_view share_path, std::u16string_view name,
                               const tov::smb2::Answer* answer) {
  TOV_Record r = RecordOf(TOV_RecordLevel::File, e, time, share_path);
  r.AccessKind = AccessKindName(kind);
  SetNames(r, kind, name);
  tov::smb2::StatusText status;
  SetAnswer(r, answer, status);
  TOV_RecordWrite(r);
}
