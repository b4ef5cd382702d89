#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tov::platform {

bool ParseIPv4(const char* dotted, Ipv4& out) {
  in_addr addr{};
  if (::inet_pton(AF_INET, dotted, &addr) != 1) return false;
  std::memcpy(out.data(), &addr, out.size());
  return true;
}

void ReverseLookupIPv4(const Ipv4& address, char* host, std::size_t cap) {
  if (cap == 0) return;
  host[0] = '\0';
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  std::memcpy(&addr.sin_addr, address.data(), address.size());
  char name[NI_MAXHOST] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
    return;
  }
  std::size_t n = 0;
  for (; name[n] != '\0' && n + 1 < cap; ++n) host[n] = name[n];
  host[n] = '\0';
}

}  // namespace tov::platform
