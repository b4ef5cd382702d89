// The settings file: a reader and writer of the private-profile (INI) format
// with the behaviour the program relies on.
//
// - "[Section]" lines open a section; "key=value" lines inside it are keys.
//   Section and key names match case-insensitively (ASCII), blanks around
//   them do not count. Of several equal sections or keys the first counts.
// - A value is the text after the first "=", with blanks (spaces, tabs, a CR
//   of a CR LF line end) trimmed on both sides.
// - Lines that begin with ";" or "#" are comments and never keys.
// - A missing file, section or key gives the default; so does a file that
//   is not read (not a regular file, larger than 1 MiB, unreadable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tov::platform {

// What a settings file is. Only a regular file of at most 1 MiB is read:
// a FIFO would hang the reader and a link to a device would never end.
enum class ProfileFile { Missing, Regular, NotRegular, Unreadable, TooLarge };
ProfileFile CheckProfileFile(const char* path);

// The value, whole; nothing when the file, section or key is missing or the
// file is not read (see CheckProfileFile).
std::optional<std::string> ReadProfileValue(const char* section, const char* key, const char* path);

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

// The same readings and writing over a settings file's text already read
// (the whole file, as the functions above read it).
std::optional<std::string> ProfileValueIn(std::string_view text, const char* section, const char* key);
std::int32_t ProfileIntIn(std::string_view text, const char* section, const char* key, std::int32_t def);
// The text WriteProfileString writes for a file that held `text`.
std::string ProfileTextWithKey(std::string_view text, std::string_view section, std::string_view key,
                               std::string_view value);

}  // namespace tov::platform
