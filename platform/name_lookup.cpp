#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tov::platform {

void ReverseLookupIPv4(const char* dotted, char* host, std::size_t cap) {
  if (cap == 0) return;
  host[0] = '\0';
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, dotted, &addr.sin_addr) != 1) return;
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
