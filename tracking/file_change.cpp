/*
 * Filters each file-level record down to the changes the mass-change watch counts, and hands each
 * one to the run's MassChanges with its capture time. A record is dropped when the watch is off,
 * its kind is not a change, it is a Rename joined to a Delete, or the seen answer refused it. The
 * session's names come as a lambda, so the UTF-8 conversions and the share lookup run only on a
 * crossing.
 */
#include "tracking/file_change.h"

#include "common/utf.h"
#include "platform/samba_shares.h"
#include "server/file_probe.h"
#include "smb2/answer.h"

namespace tov {
namespace {

bool IsChange(std::int32_t kind) {
  return kind == kKindDelete || kind == kKindRename || kind == kKindWrite || kind == kKindNew;
}

// The share's name: from a network path "\\server\share\", else the share
// of the server's configuration whose folder the path is.
std::string ShareNameOf(std::u16string_view share_path) {
  // A local folder's path holds no share name, so the Samba configuration is asked which share has
  // that folder.
  if (!share_path.starts_with(u"\\\\")) return platform::SambaShareNameOf(ToUtf8(share_path));
  const std::u16string_view after_server = share_path.substr(2);
  const std::size_t server_end = after_server.find(u'\\');
  // A "\\server" with no backslash after it names no share, so the name is empty; "\\srv\docs\a"
  // gives "docs".
  if (server_end == std::u16string_view::npos) return {};
  const std::u16string_view share = after_server.substr(server_end + 1);
  return ToUtf8(share.substr(0, share.find(u'\\')));
}

}  // namespace

void CountFileChange(RunState& run, const AccessEntry& entry, std::int32_t kind, bool joined_rename,
                     const PacketInfo& pkt) {
  if (!run.MassChanges.On() || !IsChange(kind) || joined_rename) return;
  // With no answer seen, the change still counts; only a seen refusal is left out.
  if (pkt.Answer && smb2::Refused(pkt.Answer->status)) return;
  run.MassChanges.Count(entry.SessionId, pkt.PacketTime, pkt.PacketUsec, [&] {
    return AlertingSession{.user = ToUtf8(entry.ClientUserName.view()),
                           .client_ip = ToUtf8(entry.ClientIp.view()),
                           .client_name = ToUtf8(entry.ClientComputerName.view()),
                           .server_ip = ToUtf8(entry.ServerIp.view()),
                           .share = ShareNameOf(entry.SharePath.view()),
                           .share_path = ToUtf8(entry.SharePath.view())};
  });
}

}  // namespace tov
