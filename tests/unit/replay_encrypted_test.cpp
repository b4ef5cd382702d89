// Encrypted sessions recorded on the bed (tests/fixtures/
// encrypted_sessions.pcap: tovuser1 at SMB 3.1.1 puts sealed.txt, renames
// it to sealed-final.txt and deletes it; tovuser2 at SMB 3.0.2 puts
// sealed-302.txt; the server requires encryption) replayed with NT hashes:
// the sessions of listed users are read whole, the others say why not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tov {

namespace {

const std::string kCapture = std::string(TOV_SOURCE_DIR) + "/tests/fixtures/encrypted_sessions.pcap";
// MD4 of the UTF-16LE passwords Tov-pass-1 and Tov-pass-2, as pdbedit -L -w
// lists them.
const std::string kUser1Hash = "6771275D8B33EA2063E37BF57ED0A482";
const std::string kUser2Hash = "26B95DD9E516D77EA7AC32A9C5019215";
const std::string kWrongHash = "6771275D8B33EA2063E37BF57ED0A483";

std::string Line(const std::string& user, const std::string& rid, const std::string& hash) {
  return user + ":" + rid + ":XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + hash + ":[U          ]:LCT-6579A2B3:\n";
}

struct Replayed {
  int status = -1;
  std::string data;
  std::string errors;
};

Replayed Replay(const std::string& hashes) {
  tov::test::TempDir dir;
  std::filesystem::copy_file(TOV_REPLAY_BIN, dir.File("tovreplay"));
  tov::test::WriteFile(dir.File("TOVagent.ini"), "[Option]\nDBGmode=2\n");
  tov::test::WriteFile(dir.File("nthashes"), hashes);
  ::chmod(dir.File("nthashes").c_str(), 0600);
  const std::string command = "cd '" + dir.str() + "' && ./tovreplay --nt-hashes nthashes '" + kCapture +
                              "' 10.231.7.1 >console.txt 2>&1";
  Replayed r;
  r.status = std::system(command.c_str());
  r.data = tov::test::ReadFile(dir.File("TOVagent.log"));
  r.errors = tov::test::ReadFile(dir.File("TOVagentERR.log"));
  return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReplayEncrypted, ListedUsersAreReadTheOthersSayWhy) {
  // Users as the wire names them; no file is on this machine's disk.
  const std::string rename = "\\tovuser1,0,0,Rename,\\\\10.231.7.1\\data\\sealed.txt >> sealed-final.txt";
  const std::string deleted = "\\tovuser1,0,0,Delete,\\\\10.231.7.1\\data\\sealed-final.txt";
  const std::string put302 = "\\tovuser2,0,0,Delete,\\\\10.231.7.1\\data\\sealed-302.txt";
  struct Case {
    const char* name;
    std::string hashes;
    bool user1_read;
    bool user2_read;
    const char* said;  // of tovuser1's session, when it is not read
  };
  const Case cases[] = {
      {"both listed", Line("tovuser1", "1001", kUser1Hash) + Line("tovuser2", "1002", kUser2Hash), true, true, nullptr},
      {"names in another case", Line("TOVUSER1", "1001", kUser1Hash) + Line("TovUser2", "1002", kUser2Hash), true,
       true, nullptr},
      {"tovuser1 not listed", Line("tovuser2", "1002", kUser2Hash), false, true, "its user is not in the NtHashes file"},
      {"tovuser1's hash not current", Line("tovuser1", "1001", kWrongHash) + Line("tovuser2", "1002", kUser2Hash),
       false, true, "the key made from the NtHashes file did not decrypt it"},
  };
  for (const Case& c : cases) {
    const Replayed r = Replay(c.hashes);
    ASSERT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(Has(r.data, rename), c.user1_read) << c.name << "\n" << r.data;
    EXPECT_EQ(Has(r.data, deleted), c.user1_read) << c.name << "\n" << r.data;
    EXPECT_EQ(Has(r.data, put302), c.user2_read) << c.name << "\n" << r.data;
    if (c.said == nullptr) {
      EXPECT_FALSE(Has(r.errors, "is encrypted")) << c.name << "\n" << r.errors;
    } else {
      EXPECT_TRUE(Has(r.errors, std::string("(user TOVBED\\tovuser1) is encrypted: its share connections and file accesses are "
                                            "not visible and are not logged: ") + c.said))
          << c.name << "\n" << r.errors;
    }
    // The hashes are secrets: no log holds one.
    EXPECT_FALSE(Has(r.errors + r.data, kUser1Hash) || Has(r.errors + r.data, kUser2Hash)) << c.name;
  }
}

}  // namespace

}  // namespace tov
