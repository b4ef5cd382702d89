/*
 * Builds a RowTableSource from a JSON state timeline. Loader reads the bytes and parses them as an
 * ordered JSON object. It then walks the "sessions", "open_files" and "tcons" lists in that order,
 * turning each row's bounds and kept properties into a TimedRow. The first problem writes one
 * message to the caller's error string and yields null, so rows already taken are dropped.
 */
#include "server/state_timeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/address_text.h"
#include "platform/regular_file.h"

namespace tov {
namespace {

using Json = nlohmann::ordered_json;

// Rows keep only the names the snapshots read: the others are ignored.
constexpr std::string_view kPropertyNames[] = {
    "SessionId",       "ScopeName",       "ClusterNodeName", "ClientComputerName",  "ClientUserName",
    "NumOpens",        "SecondsIdle",     "SecondsExists",   "Dialect",             "TransportName",
    "SmbInstance",     "FileId",          "Path",            "ShareRelativePath",   "Permissions",
    "Locks",           "ContinuouslyAvailable",             "Encrypted",           "Signed"};

// Tree connects keep smbstatus's own keys.
constexpr std::string_view kTreeConnectNames[] = {"tcon_id", "session_id", "service", "machine", "connected_at"};

// Tree-connect rows are checked against their own list, and every other query shares one list, so
// an open-file row may also keep a name such as "SessionId".
bool IsProperty(std::string_view key, StateQuery query) {
  if (query == StateQuery::TreeConnects) return std::ranges::find(kTreeConnectNames, key) != std::end(kTreeConnectNames);
  return std::find(std::begin(kPropertyNames), std::end(kPropertyNames), key) != std::end(kPropertyNames);
}

// A client's address in any form matches the capture's canonical text of it.
std::string ClientComputerText(std::string text) {
  // Text that ParseAddress does not take is kept as written.
  const auto address = ParseAddress(text);
  return address ? AddressText(*address) : text;
}

enum class Form { Text, Absent, Refused };

// Sets `text` only for Form::Text; objects, arrays and any other JSON type are refused.
Form TextForm(const Json& v, std::string& text) {
  switch (v.type()) {
    case Json::value_t::string:
      text = v.get_ref<const std::string&>();
      return Form::Text;
    case Json::value_t::boolean:
      text = v.get<bool>() ? "True" : "False";
      return Form::Text;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      text = v.dump();
      return Form::Text;
    case Json::value_t::null:
      return Form::Absent;
    default:
      return Form::Refused;
  }
}

// A byte position of the parser (the count of bytes read, the offending one
// included) as a 1-based line and column.
std::pair<std::size_t, std::size_t> LineAndColumn(const std::string& text, std::size_t byte) {
  const std::size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
  return {line, column};
}

// nlohmann's own message starts with "[json.exception...] ", followed for
// a syntax error by "parse error at line L, column C: "; the reason comes
// after both.
std::string ParserReason(const char* what) {
  // Drops everything through the first "] ", then everything through the first ": " that is left;
  // a message with neither keeps its whole text.
  std::string_view message(what);
  const std::size_t tag_end = message.find("] ");
  if (tag_end != std::string_view::npos) message.remove_prefix(tag_end + 2);
  const std::size_t colon = message.find(": ");
  return std::string(colon == std::string_view::npos ? message : message.substr(colon + 2));
}

// A missing or null bound is open. One that is present but not a number sets `refused`, which is
// never cleared here, so one flag serves both bounds of a row.
std::optional<double> Bound(const Json& row, const char* key, bool& refused) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) {
    refused = true;
    return std::nullopt;
  }
  return it->get<double>();
}

class Loader {
 public:
  Loader(const std::string& path, std::string& error) : path_(path), error_(error) {}

  std::unique_ptr<RowTableSource> LoadFile() {
    std::string text;
    if (!Read(text)) return nullptr;
    return Load(text);
  }

  std::unique_ptr<RowTableSource> Load(const std::string& text) {
    if (!Parse(text)) return nullptr;
    // Moves table_ out, so one Loader serves a single load.
    return std::make_unique<RowTableSource>(std::move(table_));
  }

 private:
  bool Parse(const std::string& text) {
    Json doc;
    try {
      doc = Json::parse(text);
    } catch (const Json::parse_error& e) {
      const auto [line, column] = LineAndColumn(text, e.byte);
      return Refuse("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                    ParserReason(e.what()));
    } catch (const Json::out_of_range& e) {
      // A number past what a double holds ("1e999"): the parser names it.
      return Refuse(ParserReason(e.what()));
    }
    // Arrays and scalars at the top are refused; then each list is added in turn, stopping at the
    // first refusal.
    if (!doc.is_object()) return Refuse("the file must hold one JSON object");
    return AddList(doc, "sessions", StateQuery::Sessions) && AddList(doc, "open_files", StateQuery::OpenFiles) &&
           AddList(doc, "tcons", StateQuery::TreeConnects);
  }

  bool Read(std::string& text) {
    if (platform::IsThereButNotRegular(path_.c_str())) return Refuse("is not a regular file");
    // Binary mode keeps the bytes as they are in the file, so the parser's byte positions match
    // it.
    std::ifstream in(path_, std::ios::binary);
    if (!in) return Refuse(std::string("cannot be read: ") + std::strerror(errno));
    std::ostringstream bytes;
    // An empty file reads as empty text here and is later refused by the parser, not reported as
    // unreadable.
    bytes << in.rdbuf();
    if (in.bad()) return Refuse("cannot be read");
    text = bytes.str();
    return true;
  }

  bool AddList(const Json& doc, const char* list, StateQuery query) {
    const auto it = doc.find(list);
    // A missing or null list adds nothing and is not an error.
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_array()) return Refuse(std::string("\"") + list + "\" must be a list of rows");
    std::size_t index = 0;
    for (const Json& row : *it) {
      if (!AddRow(row, list, index++, query)) return false;
    }
    return true;
  }

  bool AddRow(const Json& row, const char* list, std::size_t index, StateQuery query) {
    // Names the row in messages with the list in quotes and a 1-based number, so index 1 of
    // "open_files" becomes row 2.
    const std::string where = std::string("\"") + list + "\" row " + std::to_string(index + 1);
    if (!row.is_object()) return Refuse(where + " is not an object");
    RowTableSource::TimedRow timed;
    bool bad_bound = false;
    timed.from = Bound(row, "from", bad_bound);
    timed.until = Bound(row, "until", bad_bound);
    // Bounds are checked before any property, so a bad bound is the one reported when a property
    // is bad too.
    if (bad_bound) return Refuse(where + ": \"from\" and \"until\" must be numbers");
    for (const auto& [key, value] : row.items()) {
      // Unknown keys are skipped before their values are looked at, so an object under an unknown
      // key does not refuse the file.
      if (!IsProperty(key, query)) continue;
      std::string text;
      const Form form = TextForm(value, text);
      if (form == Form::Refused) return Refuse(where + ": \"" + key + "\" must be a string, number, true, false or null");
      // Null leaves the property unset, so the row's Property gives nothing for it.
      if (form == Form::Text) {
        timed.row.Set(key, key == "ClientComputerName" ? ClientComputerText(std::move(text)) : std::move(text));
      }
    }
    table_.Add(query, std::move(timed));
    return true;
  }

  // Overwrites any earlier message and always returns false, so a caller refuses with a single
  // return.
  bool Refuse(const std::string& reason) {
    error_ = "state file " + path_ + ": " + reason;
    return false;
  }

  const std::string& path_;
  std::string& error_;
  RowTableSource table_;
};

}  // namespace

std::unique_ptr<RowTableSource> LoadStateTimeline(const std::string& path, std::string& error) {
  return Loader(path, error).LoadFile();
}

std::unique_ptr<RowTableSource> ParseStateTimeline(const std::string& text, const std::string& name,
                                                   std::string& error) {
  return Loader(name, error).Load(text);
}

}  // namespace tov
