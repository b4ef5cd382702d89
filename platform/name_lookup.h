// Reverse lookup of a client's host name.
#pragma once

#include <cstddef>

#include "common/address_text.h"

namespace tov::platform {

// Looks up the host name of an address of either family (a link-local IPv6
// one on its scope); a name is required (the numeric form is never
// returned). Writes the empty text on any failure. May take as long as the
// name server lets it.
void ReverseLookup(const IpAddress& address, char* host, std::size_t cap);

}  // namespace tov::platform
