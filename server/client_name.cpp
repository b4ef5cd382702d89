#include "logs/logs.h"
#include "platform/name_lookup.h"
#include "server/session.h"

namespace tov {

tov::WText<128> ClientNameOf(tov::HostNames* names, const SessionRow& session, Direction direction) {
  // An address's text, with an IPv6 scope, fits; anything longer is no address.
  char address[tov::kAddressTextSize];
  tov::Utf16ToUtf8(session.ClientComputerName.view(), address, sizeof address);
  char host[1025] = "";
  if (names != nullptr) {
    names->HostName(address, host, sizeof host);
  } else if (const auto ip = tov::ParseAddress(address)) {
    tov::platform::ReverseLookup(*ip, host, sizeof host);
  }
  // Only the first 31 characters of the name are kept.
  tov::WText<32> name;
  name.assign_utf8(host);
  TOV_TRACE(3, "%s Wide Character conversion : %s\n", DirectionMark(direction), tov::U8(name).c_str());
  return tov::WText<128>(name.view());
}

}  // namespace tov
