#include "logs/logs.h"
#include "platform/name_lookup.h"
#include "server/session.h"

tov::WText<128> TOV_ClientNameGet(tov::HostNames* names, const TOV_SmbSession_ST& session, TOV_Direction direction) {
  // A dotted IPv4 address fits in 16 bytes; anything longer is no address.
  char address[32];
  tov::Utf16ToUtf8(session.ClientComputerName.view(), address, sizeof address);
  char host[1025] = "";
  if (names != nullptr) {
    names->HostName(address, host, sizeof host);
  } else if (tov::platform::Ipv4 ip; tov::platform::ParseIPv4(address, ip)) {
    tov::platform::ReverseLookupIPv4(ip, host, sizeof host);
  }
  // Only the first 31 characters of the name are kept.
  tov::WText<32> name;
  name.assign_utf8(host);
  TOV_TRACE(3, "%s Wide Character conversion : %s\n", DirectionMark(direction), tov::U8(name).c_str());
  return tov::WText<128>(name.view());
}
