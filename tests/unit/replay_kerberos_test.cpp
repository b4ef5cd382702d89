// Kerberos sessions recorded at a domain member (tests/fixtures/
// kerberos_sessions.pcap, kerberos_sessions.notes.md): alice's short,
// longer and encrypted (3.1.1) sessions, bob's encrypted one (3.0.2) and
// bob's NTLM one, replayed with no state file and the member's testparm.
// With the member's keytab every Kerberos sign-in names its user as the
// member spells it and every encrypted request is read; without it, or
// with a keytab that does not open the tickets, the sessions have no user
// and say why; broken captures lose what they broke and nothing else.
#include <gtest/gtest.h>
#include <krb5/krb5.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/keytab_copy.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TOV_SOURCE_DIR) + "/tests/fixtures";
const std::string kCapture = kFixtures + "/kerberos_sessions.pcap";
const std::string& kKeytab = tov::test::kMemberKeytab;

// Frames of the capture (kerberos_sessions.notes.md): the last segment of
// alice's encrypted sign-in (its AP-REQ ends the frame), the server's
// answer with its AP-REP, and a transform of bob's encrypted session.
constexpr std::size_t kEncryptedApReqFrame = 149;
constexpr std::size_t kEncryptedApRepFrame = 164;
constexpr std::size_t kBobTransformFrame = 240;
// Where the AP-REP lies in its answer's security buffer, which ends the frame.
constexpr std::size_t kApRepBufferSize = 186;
constexpr std::size_t kApRepAt = 46;
constexpr std::size_t kPcapRecordHeader = 16;

// Every file-level record the capture holds: "user,operation,path".
const std::vector<std::string> kRecords = {
    "TOVDOM\\alice,Delete,/tmp/tovdom-share/short.txt",
    "TOVDOM\\alice,Delete,/tmp/tovdom-share/work.txt",
    "TOVDOM\\alice,Rename,/tmp/tovdom-share/work.txt >> work-renamed.txt",
    "TOVDOM\\alice,Delete,/tmp/tovdom-share/work-renamed.txt",
    "TOVDOM\\alice,Delete,/tmp/tovdom-share/sealed.txt",
    "TOVDOM\\alice,Rename,/tmp/tovdom-share/sealed.txt >> sealed-final.txt",
    "TOVDOM\\alice,Delete,/tmp/tovdom-share/sealed-final.txt",
    "TOVDOM\\bob,Delete,/tmp/tovdom-share/sealed-302.txt",
    "TOVDOM\\bob,Rename,/tmp/tovdom-share/sealed-302.txt >> sealed-302-final.txt",
    "TOVDOM\\bob,Delete,/tmp/tovdom-share/sealed-302-final.txt",
    "TOVDOM\\bob,Delete,/tmp/tovdom-share/ntlm.txt",  // sent as bob@TOVDOM.TEST
};
constexpr std::size_t kNtlmRecord = 10;
const std::string kEncryptedWarn = "is encrypted: its share connections and file accesses are not visible and are "
                                   "not logged: ";

struct Replayed {
  int status = -1;
  std::vector<std::string> records;  // "user,operation,path" of each file-level record
  std::string data;
  std::string errors;
  std::string debug;
};

struct Keys {
  std::string keytab;     // a file to copy as the keytab (mode 0600); empty: none
  std::string nt_hashes;  // the NtHashes file's text; empty: none
  int trace_level = 2;
};

Replayed Replay(const std::string& capture, const Keys& keys) {
  tov::test::TempDir dir;
  fs::copy_file(TOV_REPLAY_BIN, dir.File("tovreplay"));
  // The member's testparm, beside the smbstatus the settings name.
  fs::copy_file(std::string(TOV_SOURCE_DIR) + "/tests/fakes/testparm", dir.File("testparm"));
  tov::test::WriteFile(dir.File("fake.env"), "FAKE_TESTPARM_OUTPUT=" + kFixtures + "/kerberos_testparm_s.txt\n");
  tov::test::WriteFile(dir.File("TOVagent.ini"),
                     "[Option]\nDBGmode=" + std::to_string(keys.trace_level) + "\n[Server]\nSmbStatusPath=" +
                         dir.File("smbstatus") + "\n");
  std::string options;
  if (!keys.keytab.empty()) {
    fs::copy_file(keys.keytab, dir.File("keytab"));
    ::chmod(dir.File("keytab").c_str(), 0600);
    options += " --keytab keytab";
  }
  if (!keys.nt_hashes.empty()) {
    tov::test::WriteFile(dir.File("nthashes"), keys.nt_hashes);
    ::chmod(dir.File("nthashes").c_str(), 0600);
    options += " --nt-hashes nthashes";
  }
  const std::string command =
      "cd '" + dir.str() + "' && ./tovreplay" + options + " '" + capture + "' 10.232.7.2 >console.txt 2>&1";
  Replayed r;
  r.status = std::system(command.c_str());
  r.data = tov::test::ReadFile(dir.File("TOVagent.log"));
  r.errors = tov::test::ReadFile(dir.File("TOVagentERR.log"));
  if (fs::exists(dir.File("TOVagentDBG.log"))) r.debug = tov::test::ReadFile(dir.File("TOVagentDBG.log"));
  std::size_t start = 0;
  while (start < r.data.size()) {
    const std::size_t end = r.data.find('\n', start);
    std::vector<std::string> fields;
    std::size_t from = start;
    for (std::size_t comma; (comma = r.data.find(',', from)) < end; from = comma + 1) {
      fields.push_back(r.data.substr(from, comma - from));
    }
    fields.push_back(r.data.substr(from, end - from));
    if (!fields.back().empty() && fields.back().back() == '\r') fields.back().pop_back();
    if (fields.size() >= 15 && fields[13] != "") r.records.push_back(fields[10] + "," + fields[13] + "," + fields[14]);
    start = end == std::string::npos ? r.data.size() : end + 1;
  }
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The records of `all` but those at `left_out`, with their user as `user`
// gives it.
std::vector<std::string> RecordsBut(std::initializer_list<std::size_t> left_out,
                                    const std::function<std::string(std::size_t, const std::string&)>& user) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kRecords.size(); ++i) {
    if (std::find(left_out.begin(), left_out.end(), i) != left_out.end()) continue;
    const std::string& r = kRecords[i];
    out.push_back(user(i, r.substr(0, r.find(','))) + r.substr(r.find(',')));
  }
  return out;
}

// The user of a Kerberos session's record when the ticket cannot be opened.
std::string Unknown(std::size_t record, const std::string& user) { return record == kNtlmRecord ? user : ""; }

// Each key of the member's keytab, in hexadecimal (upper and lower case).
std::vector<std::string> KeytabKeysHex() {
  std::vector<std::string> keys;
  krb5_context context = nullptr;
  krb5_keytab keytab = nullptr;
  krb5_kt_cursor cursor;
  krb5_keytab_entry entry;
  if (krb5_init_secure_context(&context) != 0) return keys;
  if (krb5_kt_resolve(context, ("FILE:" + kKeytab).c_str(), &keytab) == 0 &&
      krb5_kt_start_seq_get(context, keytab, &cursor) == 0) {
    while (krb5_kt_next_entry(context, keytab, &entry, &cursor) == 0) {
      std::string lower, upper;
      for (unsigned i = 0; i < entry.key.length; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", entry.key.contents[i]);
        lower += byte;
        std::snprintf(byte, sizeof byte, "%02X", entry.key.contents[i]);
        upper += byte;
      }
      keys.push_back(lower);
      keys.push_back(upper);
      krb5_free_keytab_entry_contents(context, &entry);
    }
    krb5_kt_end_seq_get(context, keytab, &cursor);
  }
  if (keytab != nullptr) krb5_kt_close(context, keytab);
  krb5_free_context(context);
  return keys;
}

// A copy of the member's keytab whose keys are all one bit off.
std::string AlteredKeytab(const tov::test::TempDir& dir) {
  const std::string path = dir.File("altered.keytab");
  EXPECT_TRUE(tov::test::WriteKeytab(path, [](krb5_keytab_entry& entry) { entry.key.contents[0] ^= 0x01; }));
  return path;
}

TEST(ReplayKerberos, TheKeytabNamesEveryUserAndReadsEveryEncryptedRequest) {
  // At the highest trace level, which writes every message to the debug log.
  const Replayed r = Replay(kCapture, {.keytab = kKeytab, .trace_level = 5});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_FALSE(r.debug.empty());
  // Every request recorded once per its operation, each with its user
  // (work.txt is opened for delete three times).
  for (const std::string& record : kRecords) {
    EXPECT_NE(std::find(r.records.begin(), r.records.end(), record), r.records.end()) << record << "\n" << r.data;
  }
  for (const std::string& record : r.records) {
    EXPECT_NE(std::find(kRecords.begin(), kRecords.end(), record), kRecords.end()) << record;
  }
  EXPECT_FALSE(Has(r.errors, "is encrypted")) << r.errors;
  EXPECT_FALSE(Has(r.errors, "without a known user")) << r.errors;
  // The keytab's keys are secrets: no log holds one.
  const std::vector<std::string> keys = KeytabKeysHex();
  ASSERT_FALSE(keys.empty());
  for (const std::string& key : keys) EXPECT_FALSE(Has(r.errors + r.data + r.debug, key)) << key;
}

TEST(ReplayKerberos, WithoutTheKeytabsKeysNoKerberosUserAndTheEncryptedSessionsSayWhy) {
  tov::test::TempDir dir;
  struct Case {
    const char* name;
    Keys keys;
    const char* said;
  };
  const Case cases[] = {
      {"no keys", {}, "no NtHashes file is set"},
      {"NT hashes only",
       {.nt_hashes = "bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:6771275D8B33EA2063E37BF57ED0A482:[U]:\n"},
       "it signed in with Kerberos and no Keytab file is set"},
      {"keys altered", {.keytab = AlteredKeytab(dir)}, "the key in the Keytab file did not open its Kerberos ticket"},
  };
  for (const Case& c : cases) {
    const Replayed r = Replay(kCapture, c.keys);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.errors;
    const std::vector<std::string> expected = RecordsBut({4, 5, 6, 7, 8, 9}, Unknown);
    std::vector<std::string> got = r.records;
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, expected) << c.name << "\n" << r.data;
    // Both encrypted sessions, once each.
    std::size_t warns = 0;
    for (std::size_t at = 0; (at = r.errors.find(kEncryptedWarn + c.said, at)) != std::string::npos; ++at) ++warns;
    EXPECT_EQ(warns, 2u) << c.name << "\n" << r.errors;
    EXPECT_TRUE(Has(r.errors, "sessions sending encrypted messages 2")) << c.name << "\n" << r.errors;
  }
}

// Offsets of each frame's captured bytes in a libpcap file (frame 1 first).
std::vector<std::pair<std::size_t, std::size_t>> Frames(const std::string& pcap) {
  constexpr std::size_t kFileHeader = 24;
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t at = kFileHeader; at + kPcapRecordHeader <= pcap.size();) {
    std::uint32_t caplen = 0;
    for (int i = 3; i >= 0; --i) caplen = caplen << 8 | static_cast<std::uint8_t>(pcap[at + 8 + i]);
    frames.push_back({at + kPcapRecordHeader, caplen});
    at += kPcapRecordHeader + caplen;
  }
  return frames;
}

TEST(ReplayKerberos, BrokenCapturesLoseWhatTheyBrokeAndAreCounted) {
  tov::test::TempDir dir;
  const std::string original = tov::test::ReadFile(kCapture);
  const auto frames = Frames(original);
  ASSERT_GT(frames.size(), kBobTransformFrame);
  const auto last_byte = [&](std::size_t frame) { return frames[frame - 1].first + frames[frame - 1].second - 1; };
  const auto flipped = [](std::string pcap, std::size_t at) {
    pcap[at] ^= 0x01;
    return pcap;
  };
  struct Case {
    const char* name;
    std::string capture;
    std::initializer_list<std::size_t> lost;  // of kRecords
    std::string said;                         // in the error log
  };
  const auto [ap_rep_at, ap_rep_size] = frames[kEncryptedApRepFrame - 1];
  const Case cases[] = {
      {"forged AP-REQ (its authenticator's last byte)", flipped(original, last_byte(kEncryptedApReqFrame)),
       {4, 5, 6}, "(user not known) " + kEncryptedWarn + "the key in the Keytab file did not open its Kerberos ticket"},
      // The AP-REP's tag, the 46th byte of the answer's security buffer
      // (kerberos_tokens.txt): an AP-REQ there is no answer.
      {"AP-REP damaged", flipped(original, last_byte(kEncryptedApRepFrame) - kApRepBufferSize + 1 + kApRepAt),
       {4, 5, 6}, "(user TOVDOM\\alice) " + kEncryptedWarn + "the server's answer to its Kerberos sign-in"},
      {"AP-REP lost", original.substr(0, ap_rep_at - kPcapRecordHeader) + original.substr(ap_rep_at + ap_rep_size),
       {4, 5, 6}, "(user not known) " + kEncryptedWarn + "its sign-in was not captured"},
      {"forged transform", flipped(original, last_byte(kBobTransformFrame)), {},
       "(user TOVDOM\\bob) " + kEncryptedWarn + "the key its Kerberos sign-in gave did not decrypt it"},
      {"cut in the middle of a frame", original.substr(0, frames[kBobTransformFrame - 1].first + 40), {7, 8, 9, 10},
       "truncated dump file"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("broken.pcap");
    tov::test::WriteFile(path, c.capture);
    const Replayed r = Replay(path, {.keytab = kKeytab});
    EXPECT_TRUE(r.status == 0 || WEXITSTATUS(r.status) == 255) << c.name << " " << r.status << "\n" << r.errors;
    std::vector<std::string> got = r.records;
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, RecordsBut(c.lost, [](std::size_t, const std::string& u) { return u; })) << c.name << "\n" << r.data;
    EXPECT_TRUE(Has(r.errors, c.said)) << c.name << "\n" << r.errors;
  }
}

}  // namespace

}  // namespace tov
