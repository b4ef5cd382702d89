// Reverse lookup of a client's host name.
#pragma once

#include <cstddef>

namespace tov::platform {

// Looks up the host name of a dotted IPv4 address; a name is required (the
// numeric form is never returned). Writes the empty text on any failure.
void ReverseLookupIPv4(const char* dotted, char* host, std::size_t cap);

}  // namespace tov::platform
