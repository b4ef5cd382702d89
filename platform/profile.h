// The settings file: a reader and writer of the private-profile (INI) format
// with the behaviour the program relies on.
//
// - "[Section]" lines open a section; "key=value" lines inside it are keys.
//   Section and key names match case-insensitively (ASCII), blanks around
//   them do not count. Of several equal sections or keys the first counts.
// - A value is the text after the first "=", with blanks (spaces, tabs, a CR
//   of a CR LF line end) trimmed on both sides.
// - Lines that begin with ";" or "#" are comments and never keys.
// - A missing file, section or key gives the default.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tov::platform {

// Copies the value (or `def`) into `out` (capacity `cap` bytes, NUL
// included), cut before a UTF-8 character that would not fit. Returns the
// bytes copied, NUL excluded.
std::size_t ReadProfileString(const char* section, const char* key, const char* def, char* out, std::size_t cap,
                              const char* path);

// The integer a value starts with: leading blanks, an optional sign, then
// decimal digits up to the first other character. A present key without
// digits reads 0; a number beyond the 32-bit range is held at its limit.
std::int32_t ReadProfileInt(const char* section, const char* key, std::int32_t def, const char* path);

// Sets `key` to `value`: replaces the value of the key in place, or appends
// the key to its section, creating the section or the file when missing.
// Every other line stays as it was. The new content goes to a temporary file
// beside the old one that is then renamed over it, so the settings file is
// always either the old or the new one. False when it could not be written.
bool WriteProfileString(const char* section, const char* key, const char* value, const char* path);

}  // namespace tov::platform
