// The state timeline file: rows by capture time, text forms, refusals, and
// the choice of source from the settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/state_sources.h"
#include "platform/file_stat.h"
#include "server/state_timeline.h"
#include "server/tree_connect.h"
#include "support/temp_dir.h"
#include "unit/server_fake_tools.h"

namespace tov {

namespace {

using tov::CaptureTime;
using tov::StateQuery;
using tov::StateRow;
using tov::test::TempDir;
using tov::test::WriteFile;

// Collects one id per row, with the session id first, then the file id, then "?". Returning true
// asks the source for the next row.
struct Ids final : tov::RowVisitor {
  std::vector<std::string> ids;
  bool Row(const StateRow& row) override {
    ids.emplace_back(row.Property("SessionId").value_or(row.Property("FileId").value_or("?")));
    return true;
  }
};

// Runs one query at one capture time and gives back the ids in the order the source visited them.
std::vector<std::string> IdsAt(tov::StateSource& source, StateQuery q, CaptureTime t) {
  Ids v;
  source.Query(q, t, v);
  return v.ids;
}

class TimelineTest : public ::testing::Test {
 protected:
  // Overwrites state.json on each call and clears the old error first, so error_ only holds the
  // message of this load. A null result means the file was refused.
  std::unique_ptr<tov::RowTableSource> Load(const std::string& json) {
    WriteFile(dir_ / "state.json", json);
    error_.clear();
    return tov::LoadStateTimeline(dir_ / "state.json", error_);
  }
  TempDir dir_;
  std::string error_;
};

// A capture time is seconds plus microseconds. "from" is inclusive and "until" is exclusive; a
// missing or null bound leaves that side open. Rows are visited in file order.
TEST_F(TimelineTest, RowsBelongToTheirTimeSpanInFileOrder) {
  auto source = Load(R"({
    "sessions": [
      {"SessionId": "always"},
      {"SessionId": "from100.5", "from": 100.5},
      {"SessionId": "until200", "until": 200},
      {"SessionId": "span", "from": 150, "until": 150.25},
      {"SessionId": "null-bounds", "from": null, "until": null},
      {"SessionId": "far", "from": -1e300, "until": 1e300}
    ],
    "open_files": [{"FileId": 7, "from": 1e2}, {"FileId": 8}]
  })");
  ASSERT_NE(source, nullptr) << error_;
  using V = std::vector<std::string>;
  // 100.499999 is still before 100.5, so from100.5 is left out until {100, 500000}.
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {100, 499999}), (V{"always", "until200", "null-bounds", "far"}));
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {100, 500000}),
            (V{"always", "from100.5", "until200", "null-bounds", "far"}));
  // span lasts from 150 up to 150.25, so it is there at {150, 0} and gone at {150, 250000}.
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {150, 0}),
            (V{"always", "from100.5", "until200", "span", "null-bounds", "far"}));
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {150, 250000}),
            (V{"always", "from100.5", "until200", "null-bounds", "far"}));
  // until200 ends at exactly 200, as until is exclusive.
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {200, 0}), (V{"always", "from100.5", "null-bounds", "far"}));
  // The bound 1e2 is 100, so file 7 is absent at 99.999999 and present at 100. A FileId given as a
  // JSON number still reads as the text "7".
  EXPECT_EQ(IdsAt(*source, StateQuery::OpenFiles, {99, 999999}), (V{"8"}));
  EXPECT_EQ(IdsAt(*source, StateQuery::OpenFiles, {100, 0}), (V{"7", "8"}));
}

TEST_F(TimelineTest, TextForms) {
  // Every JSON scalar is kept as text. 18446744073709551615 stays whole, true and false become
  // "True" and "False", and null makes the property absent. The unknown name NoSuchProperty is
  // dropped even though its value is an object. The bounds from and until are not properties.
  auto source = Load(R"({"open_files": [{
      "Path": "C:\\share\\a.txt", "FileId": 18446744073709551615, "SessionId": -12,
      "Encrypted": true, "Signed": false, "Locks": null, "Permissions": 1.5, "SmbInstance": 1e20,
      "NoSuchProperty": {"nested": [1, 2]}, "from": 0}]})");
  ASSERT_NE(source, nullptr) << error_;
  // Returning false stops the query after the first row; the comma operator copies the row and
  // then yields false.
  struct Grab final : tov::RowVisitor {
    StateRow row;
    bool Row(const StateRow& r) override { return row = r, false; }
  } grab;
  source->Query(StateQuery::OpenFiles, {1, 0}, grab);
  const auto text = [&](const char* name) { return std::string(grab.row.Property(name).value_or("<absent>")); };
  EXPECT_EQ(text("Path"), "C:\\share\\a.txt");
  EXPECT_EQ(text("FileId"), "18446744073709551615");
  EXPECT_EQ(text("SessionId"), "-12");
  EXPECT_EQ(text("Encrypted"), "True");
  EXPECT_EQ(text("Signed"), "False");
  EXPECT_EQ(text("Locks"), "<absent>");
  EXPECT_EQ(text("Permissions"), "1.5");
  // 1e20 is printed as "1e+20", not as a string of digits.
  EXPECT_EQ(text("SmbInstance"), "1e+20");
  EXPECT_EQ(text("ClientUserName"), "<absent>");
  EXPECT_EQ(text("NoSuchProperty"), "<absent>");
  EXPECT_EQ(text("from"), "<absent>");
}

// Tree connects under smbstatus's keys, each in its time span; a key of
// the sessions means nothing in them, and a file without "tcons" lists none.
TEST_F(TimelineTest, TreeConnectsAreFoundBySessionAndTreeInTheirTimeSpan) {
  // The first two rows share tree 9 in session 7: "data" lasts until 200 and "later" starts at
  // 200, so at 200 only "later" is found. Ids may be given as strings or numbers. A row keyed by
  // TreeId/SessionId, the keys of the sessions, matches no lookup.
  auto source = Load(R"({
    "sessions": [{"SessionId": "7", "ClientComputerName": "10.0.0.2", "ClientUserName": "alice"}],
    "tcons": [
      {"tcon_id": "9", "session_id": "7", "service": "data", "machine": "10.0.0.2", "until": 200},
      {"tcon_id": 9, "session_id": 7, "service": "later", "from": 200},
      {"tcon_id": "11", "session_id": "8", "service": "other"},
      {"TreeId": "12", "SessionId": "7", "service": "wrong keys"}
    ]})");
  ASSERT_NE(source, nullptr) << error_;
  struct Case {
    CaptureTime t;
    std::uint64_t session;
    std::uint32_t tree;
    const char* share;  // nullptr: none
  };
  // The null share cases check that a session id with another session's tree does not match, and
  // that the wrong keys give nothing.
  const Case cases[] = {{{100, 0}, 7, 9, "data"},  {{200, 0}, 7, 9, "later"}, {{100, 0}, 8, 11, "other"},
                        {{100, 0}, 7, 11, nullptr}, {{100, 0}, 8, 9, nullptr},   {{100, 0}, 7, 12, nullptr}};
  for (const Case& c : cases) {
    TreeConnectRow found{};
    const bool listed = FindTreeConnect(*source, c.t, c.session, c.tree, found);
    EXPECT_EQ(listed, c.share != nullptr) << c.session << "/" << c.tree << " at " << c.t.sec;
    if (listed) {
      EXPECT_EQ(tov::U8(found.ShareName).c_str(), std::string(c.share));
    }
  }
  EXPECT_EQ(IdsAt(*source, StateQuery::Sessions, {100, 0}), (std::vector<std::string>{"7"}))
      << "tree connects are no sessions";

  // A file with no "tcons" list loads, but it has no tree connects at all.
  auto old = Load(R"({"sessions": [{"SessionId": "7"}], "open_files": []})");
  ASSERT_NE(old, nullptr) << error_;
  TreeConnectRow found{};
  EXPECT_FALSE(FindTreeConnect(*old, {100, 0}, 7, 9, found));
}

// A client address in any IPv6 form, or IPv4-mapped, is kept in the text
// the capture writes for that client; a name stays as written.
TEST_F(TimelineTest, ClientAddressesInTheCapturesForm) {
  // IPv6 text is turned into lower-case compressed form, an IPv4-mapped IPv6 address becomes the
  // plain IPv4 address, and a name is left as written.
  auto source = Load(R"({"sessions": [
      {"SessionId": 1, "ClientComputerName": "FD00:0231:7:0:0:0:0:2"},
      {"SessionId": 2, "ClientComputerName": "::ffff:10.0.0.2"},
      {"SessionId": 3, "ClientComputerName": "10.0.0.3"},
      {"SessionId": 4, "ClientComputerName": "TOVCLI"}]})");
  ASSERT_NE(source, nullptr) << error_;
  struct Names final : tov::RowVisitor {
    std::vector<std::string> names;
    bool Row(const StateRow& r) override {
      names.emplace_back(r.Property("ClientComputerName").value_or("<absent>"));
      return true;
    }
  } rows;
  source->Query(StateQuery::Sessions, {1, 0}, rows);
  EXPECT_EQ(rows.names, (std::vector<std::string>{"fd00:231:7::2", "10.0.0.2", "10.0.0.3", "TOVCLI"}));
}

// One malformed file, the error text expected after the path prefix, and a name that gtest uses
// both for the test and in its printouts.
struct Refusal {
  const char* name;
  const char* json;
  const char* reason;  // after "state file PATH: "
  // The name alone is printed, so failure output stays short instead of dumping the JSON.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class TimelineRefusalTest : public TimelineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TimelineRefusalTest, RefusedWithOneMessage) {
  // A refused file yields no source, and a single message holding the path and the reason.
  EXPECT_EQ(Load(GetParam().json), nullptr);
  EXPECT_EQ(error_, "state file " + (dir_ / "state.json") + ": " + GetParam().reason);
}

// Syntax errors carry the line and column of the parser. The other cases are well-formed JSON of
// the wrong shape: a non-object top level, a list that is no list, a row that is no object, a
// value that is no scalar, or a bound that is no number. In "tcons" the same checks apply as in
// the other lists.
INSTANTIATE_TEST_SUITE_P(
    Malformed, TimelineRefusalTest,
    ::testing::Values(
        Refusal{"TrailingComma", "{\n  \"sessions\": [\n    {\"SessionId\": 1,}\n  ]\n}",
                "line 3, column 21: syntax error while parsing object key - unexpected '}'; expected string literal"},
        Refusal{"CutShort", "{\"sessions\": [\n",
                "line 2, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or "
                "a literal"},
        Refusal{"Empty", "", "line 1, column 1: syntax error while parsing value - unexpected end of input; "
                              "expected '[', '{', or a literal"},
        Refusal{"NumberPastADouble", R"({"sessions": [{"from": 1e999}]})", "number overflow parsing '1e999'"},
        Refusal{"NotAnObject", "[]", "the file must hold one JSON object"},
        Refusal{"ListNotAList", R"({"open_files": {}})", "\"open_files\" must be a list of rows"},
        Refusal{"RowNotAnObject", R"({"sessions": [{}, 5]})", "\"sessions\" row 2 is not an object"},
        Refusal{"ObjectValue", R"({"sessions": [{"Dialect": {"x": 1}}]})",
                "\"sessions\" row 1: \"Dialect\" must be a string, number, true, false or null"},
        Refusal{"ArrayValue", R"({"open_files": [{"Path": ["a"]}]})",
                "\"open_files\" row 1: \"Path\" must be a string, number, true, false or null"},
        Refusal{"BoundNotANumber", R"({"sessions": [{"from": "10"}]})",
                "\"sessions\" row 1: \"from\" and \"until\" must be numbers"},
        Refusal{"TreesNotAList", R"({"tcons": {"5": {"tcon_id": "5"}}})", "\"tcons\" must be a list of rows"},
        Refusal{"TreeObjectValue", R"({"tcons": [{"service": {"name": "data"}}]})",
                "\"tcons\" row 1: \"service\" must be a string, number, true, false or null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimelineTest, AFileThatCannotBeReadIsRefused) {
  EXPECT_EQ(tov::LoadStateTimeline(dir_ / "missing.json", error_), nullptr);
  // The system's own error text follows "cannot be read".
  EXPECT_EQ(error_, "state file " + (dir_ / "missing.json") + ": cannot be read: No such file or directory");
}

// A FIFO would hang the start, a link to /dev/zero never end.
TEST_F(TimelineTest, AFileThatIsNoRegularFileIsRefused) {
  // Both a FIFO and a symlink to /dev/zero are refused before any read, with the same message, so
  // the symlink is judged by what it points to.
  const std::string fifo = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir_ / "zero.json";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    EXPECT_EQ(tov::LoadStateTimeline(path, error_), nullptr);
    EXPECT_EQ(error_, "state file " + path + ": is not a regular file");
  }
}

// Builds server settings with only the state file and smbstatus paths set. snprintf cuts a path
// that is too long to fit its fixed buffer.
ServerOptions Options(const std::string& state_file, const std::string& smbstatus) {
  ServerOptions o{};
  std::snprintf(o.StateFile, sizeof o.StateFile, "%s", state_file.c_str());
  std::snprintf(o.SmbStatusPath, sizeof o.SmbStatusPath, "%s", smbstatus.c_str());
  return o;
}

// LoadRecording reads the state file. A missing file is refused with an error naming it, while an
// empty path gives a source with no rows. LocalServer reads the output of the fake smbstatus.
// UseSambaShareTools takes testparm from beside smbstatus, to map share paths.
TEST_F(TimelineTest, TheSettingsNameTheRecordingTheLocalServerAndTheShareTools) {
  tov::test::FakeTools fakes(dir_);
  WriteFile(dir_ / "state.json", R"({"sessions": [{"SessionId": "from-file"}]})");
  auto timeline = LoadRecording(Options(dir_ / "state.json", fakes.Path("smbstatus")), error_);
  ASSERT_NE(timeline, nullptr) << error_;
  // A default capture time still finds the row, since it has no bounds.
  EXPECT_EQ(IdsAt(*timeline, StateQuery::Sessions, {}), std::vector<std::string>{"from-file"});

  EXPECT_EQ(LoadRecording(Options(dir_ / "missing.json", fakes.Path("smbstatus")), error_), nullptr);
  EXPECT_NE(error_.find("missing.json"), std::string::npos);
  auto none = LoadRecording(Options("", fakes.Path("smbstatus")), error_);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(IdsAt(*none, StateQuery::Sessions, {}).empty()) << "without a file, a recording of nothing";

  // The fake smbstatus prints the fixture named by this variable, which holds one session.
  tov::test::FakeEnv out(fakes, "FAKE_SMBSTATUS_OUTPUT", TOV_SOURCE_DIR "/tests/fixtures/smbstatus_share_root_open.json");
  auto samba = LocalServer(Options("", fakes.Path("smbstatus")));
  EXPECT_EQ(IdsAt(*samba, StateQuery::Sessions, {}), std::vector<std::string>{"1254901555"});
  // The share definitions come from the testparm beside smbstatus.
  UseSambaShareTools(Options("", fakes.Path("smbstatus")));
  tov::test::FakeEnv shares(fakes, "FAKE_TESTPARM_OUTPUT", TOV_SOURCE_DIR "/tests/fixtures/testparm_s.txt");
  // The share lookup resolves the UNC path through the testparm fixture. That fixture is set only
  // after the tools are chosen, so its output is read when the path is resolved.
  char local[512];
  ASSERT_TRUE(tov::platform::ResolveNetworkPath("\\\\srv\\data\\a.txt", local, sizeof local));
  EXPECT_STREQ(local, "/tmp/tovbed-share/a.txt");
}

}  // namespace

}  // namespace tov
