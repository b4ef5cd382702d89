#include "platform/name_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tov::platform {
namespace {

socklen_t SocketAddressOf(const IpAddress& address, sockaddr_storage& out) {
  out = {};
  if (address.v6()) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address.bytes().data(), address.bytes().size());
    in6.sin6_scope_id = address.scope();
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(out);
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address.bytes().data(), address.bytes().size());
  return sizeof in;
}

}  // namespace

void ReverseLookup(const IpAddress& address, char* host, std::size_t cap) {
  if (cap == 0) return;
  host[0] = '\0';
  sockaddr_storage addr;
  const socklen_t size = SocketAddressOf(address, addr);
  char name[NI_MAXHOST] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), size, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0) {
    return;
  }
  std::size_t n = 0;
  for (; name[n] != '\0' && n + 1 < cap; ++n) host[n] = name[n];
  host[n] = '\0';
}

}  // namespace tov::platform
