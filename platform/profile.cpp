#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_case.h"
#include "platform/replace_file.h"

namespace tov::platform {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// The name of a "[name]" line.
std::optional<std::string_view> SectionName(std::string_view line) {
  const std::string_view t = Trim(line);
  if (!t.starts_with('[')) return std::nullopt;
  const std::size_t close = t.find(']');
  return Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

struct KeyLine {
  std::string_view key;
  std::size_t value_start;  // offset in the line of the value's first character
  std::string_view value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  const std::string_view t = Trim(line);
  if (t.empty() || t.starts_with(';') || t.starts_with('#') || t.starts_with('[')) return std::nullopt;
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view value = Trim(line.substr(eq + 1));
  const std::size_t value_start = value.empty() ? eq + 1 : static_cast<std::size_t>(value.data() - line.data());
  return KeyLine{Trim(line.substr(0, eq)), value_start, value};
}

// The file split at "\n"; each line keeps a CR of a CR LF end. A final line
// end gives no extra empty line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of the first section called `section`: [first, last) after its
// header; nothing when there is no such section.
struct SectionRange {
  std::size_t header;
  std::size_t first;
  std::size_t last;
};

std::optional<SectionRange> FindSection(const std::vector<std::string_view>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (!name || !tov::EqualIgnoringAsciiCase(*name, section)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !SectionName(lines[end])) ++end;
    return SectionRange{i, i + 1, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<std::string_view>& lines, const SectionRange& range,
                                   std::string_view key) {
  for (std::size_t i = range.first; i < range.last; ++i) {
    const auto kl = ParseKeyLine(lines[i]);
    if (kl && tov::EqualIgnoringAsciiCase(kl->key, key)) return i;
  }
  return std::nullopt;
}

// Far more than any settings file needs; a larger one is not read whole
// into memory.
constexpr off_t kMaxProfileBytes = 1 << 20;

// Opens the file for reading, never blocking (a FIFO would wait for a
// writer): -1 unless it is a regular file of sensible size, with `state`
// saying why.
int OpenProfile(const char* path, ProfileFile& state) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    state = errno == ENOENT ? ProfileFile::Missing : ProfileFile::Unreadable;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    state = ProfileFile::Unreadable;
  } else if (!S_ISREG(st.st_mode)) {
    state = ProfileFile::NotRegular;
  } else if (st.st_size > kMaxProfileBytes) {
    state = ProfileFile::TooLarge;
  } else {
    state = ProfileFile::Regular;
    return fd;
  }
  ::close(fd);
  return -1;
}

// The whole file; empty when it does not exist, nothing when it exists but
// cannot or must not be read (it must then not be replaced either).
std::optional<std::string> ReadWholeFile(const char* path) {
  ProfileFile state = ProfileFile::Missing;
  const int fd = OpenProfile(path, state);
  if (fd < 0) return state == ProfileFile::Missing ? std::optional<std::string>(std::string()) : std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > static_cast<std::size_t>(kMaxProfileBytes)) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> FindValue(const char* section, const char* key, const char* path) {
  const auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  return ProfileValueIn(*text, section, key);
}

// The integer a value starts with (see ReadProfileInt).
std::int32_t LeadingInt32(std::string_view v) {
  const bool negative = v.starts_with('-');
  if (negative || v.starts_with('+')) v.remove_prefix(1);
  std::int64_t magnitude = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
  for (const char c : v) {
    if (c < '0' || c > '9') break;
    magnitude = std::min<std::int64_t>(magnitude * 10 + (c - '0'), limit);
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::string_view LineEnd(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

std::string ProfileTextWithKey(std::string_view text, std::string_view section, std::string_view key,
                               std::string_view value) {
  const auto lines = SplitLines(text);
  const std::string_view eol = LineEnd(text);
  std::string out;
  const auto emit = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      out.append(lines[i]);
      if (i + 1 < lines.size() || text.ends_with('\n')) out.push_back('\n');
    }
  };
  const auto new_line = [&] { return std::string(key) + "=" + std::string(value) + std::string(eol); };

  const auto range = FindSection(lines, section);
  if (!range) {
    out = text;
    if (!out.empty() && !out.ends_with('\n')) out.append(eol);
    out.append("[").append(section).append("]").append(eol).append(new_line());
    return out;
  }
  if (const auto at = FindKey(lines, *range, key)) {
    const std::string_view line = lines[*at];
    const auto kl = ParseKeyLine(line);
    emit(0, *at);
    out.append(line.substr(0, kl->value_start)).append(value);
    if (line.ends_with('\r')) out.push_back('\r');
    if (*at + 1 < lines.size() || text.ends_with('\n')) out.push_back('\n');
    emit(*at + 1, lines.size());
    return out;
  }
  // After the section's last line that is not blank, so that blank lines
  // between sections stay where they are.
  std::size_t insert_at = range->first;
  for (std::size_t i = range->first; i < range->last; ++i) {
    if (!Trim(lines[i]).empty()) insert_at = i + 1;
  }
  emit(0, insert_at);
  if (!out.empty() && !out.ends_with('\n')) out.append(eol);
  out.append(new_line());
  emit(insert_at, lines.size());
  return out;
}

std::optional<std::string> ProfileValueIn(std::string_view text, const char* section, const char* key) {
  const auto lines = SplitLines(text);
  const auto range = FindSection(lines, section);
  if (!range) return std::nullopt;
  const auto at = FindKey(lines, *range, key);
  if (!at) return std::nullopt;
  return std::string(ParseKeyLine(lines[*at])->value);
}

std::int32_t ProfileIntIn(std::string_view text, const char* section, const char* key, std::int32_t def) {
  const auto found = ProfileValueIn(text, section, key);
  return found ? LeadingInt32(*found) : def;
}

ProfileFile CheckProfileFile(const char* path) {
  ProfileFile state = ProfileFile::Missing;
  const int fd = OpenProfile(path, state);
  if (fd >= 0) ::close(fd);
  return state;
}

std::optional<std::string> ReadProfileValue(const char* section, const char* key, const char* path) {
  return FindValue(section, key, path);
}

std::int32_t ReadProfileInt(const char* section, const char* key, std::int32_t def, const char* path) {
  const auto found = FindValue(section, key, path);
  return found ? LeadingInt32(*found) : def;
}

bool WriteProfileString(const char* section, const char* key, const char* value, const char* path) {
  const auto text = ReadWholeFile(path);
  if (!text) return false;
  return ReplaceFile(path, ProfileTextWithKey(*text, section, key, value)) == 0;
}

}  // namespace tov::platform
