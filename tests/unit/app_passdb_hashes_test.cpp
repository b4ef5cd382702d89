// NtHashes=pdbedit over fake Samba tools: testparm names the passdb file,
// pdbedit prints a listing the test writes (and may fail, writing a hash to
// standard error as a broken tool might). The hashes come from pdbedit at
// start, again only when the passdb file changes, the last table stays when
// a later run fails, and no hash ever reaches a log or an error text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "app/passdb_hashes.h"
#include "support/log_files.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

const std::string kLm = "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
const std::string kHash1 = "6771275D8B33EA2063E37BF57ED0A482";
const std::string kHash2 = "26B95DD9E516D77EA7AC32A9C5019215";

std::string Line(const std::string& user, const std::string& hash) {
  return user + ":1000:" + kLm + ":" + hash + ":[U          ]:LCT-6579A2B3:\n";
}

class PassdbHashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Script("testparm",
           "case \"$*\" in *'passdb backend'*) echo 'tdbsam:" + dir_ / "passdb.tdb" + "' ;; *) exit 1 ;; esac\n");
    // Standard error gets a hash: a tool's complaint is no text to log.
    Script("pdbedit", "echo \"$*\" >>'" + dir_ / "runs" + "'\n[ -f '" + dir_ / "fail" + "' ] && { echo " + kHash2 +
                          " >&2; exit 3; }\ncat '" + dir_ / "listing" + "'\n");
    Passdb(Line("tovuser1", kHash1));
  }

  void Script(const std::string& name, const std::string& body) {
    tov::test::WriteFile(dir_ / name, "#!/bin/sh\n" + body);
    ::chmod((dir_ / name).c_str(), 0755);
  }
  // The listing pdbedit gives from now on, and the passdb file written.
  void Passdb(const std::string& listing) {
    tov::test::WriteFile(dir_ / "listing", listing);
    tov::test::WriteFile(dir_ / "passdb.tdb", listing);
  }
  int Runs() const {
    const std::string runs = tov::test::ReadFile(dir_ / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  bool Lists(const char* user) const { return table_.Current()->contains(user); }
  // The error log's lines, each as "Level: text".
  std::vector<std::string> Said() const {
    static const std::regex kLine(R"(\]\[PassdbHashes\]\[\d+\]\[(\w+)\]: ([^\r]*))");
    std::vector<std::string> lines;
    const std::string log = logs_.Error();
    for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
      lines.push_back((*it)[1].str() + ": " + (*it)[2].str());
    }
    return lines;
  }

  tov::test::LogFiles logs_;
  tov::test::TempDir dir_;
  tov::smb2::NtHashTable table_;
  PassdbHashes passdb_{table_, {dir_ / "pdbedit", dir_ / "testparm", dir_ / "smb.conf"}};
};

TEST_F(PassdbHashesTest, ReadAtStartAndAgainOnlyWhenThePassdbChanges) {
  std::string error;
  ASSERT_TRUE(passdb_.Load(error)) << error;
  EXPECT_EQ(tov::test::ReadFile(dir_ / "runs"), "-L -w -s " + dir_ / "smb.conf" + "\n");
  EXPECT_TRUE(Lists("tovuser1"));
  passdb_.CheckNow();
  EXPECT_EQ(Runs(), 1) << "an unchanged passdb is not read again";

  Passdb(Line("tovuser1", kHash1) + Line("NewUser", kHash2));
  passdb_.CheckNow();
  EXPECT_EQ(Runs(), 2);
  EXPECT_TRUE(Lists("newuser"));
  EXPECT_EQ(Said(), std::vector<std::string>{
                        "Info: the passdb changed: the NT hashes of 2 accounts are read again from pdbedit"});
}

TEST_F(PassdbHashesTest, ALaterFailureKeepsTheTableAndIsSaidOnce) {
  std::string error;
  ASSERT_TRUE(passdb_.Load(error)) << error;
  tov::test::WriteFile(dir_ / "fail", "");
  for (const char* user : {"a", "b"}) {
    Passdb(Line(user, kHash2) + std::string(user) + "\n");
    passdb_.CheckNow();
  }
  EXPECT_EQ(Runs(), 3);
  EXPECT_TRUE(Lists("tovuser1"));
  const std::string pdbedit = dir_ / "pdbedit";
  EXPECT_EQ(Said(), std::vector<std::string>{"Warn: " + pdbedit +
                                             " -L -w exited with status 3: the NT hashes read before are kept"});
}

TEST_F(PassdbHashesTest, AStartThatFailsSaysWhyWithoutTheOutput) {
  struct Case {
    const char* name;
    bool fails;
    std::string listing;
    std::string error;
  };
  const std::string pdbedit = dir_ / "pdbedit";
  const Case cases[] = {
      {"pdbedit fails", true, Line("tovuser1", kHash1), pdbedit + " -L -w exited with status 3"},
      {"another listing", false, "tovuser1:" + kHash1 + "\n",
       pdbedit + " -L -w listed something else: line 1 is not of the form user:rid:lmhash:nthash:..."},
  };
  for (const Case& c : cases) {
    if (c.fails) tov::test::WriteFile(dir_ / "fail", "");
    Passdb(c.listing);
    std::string error;
    EXPECT_FALSE(passdb_.Load(error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(table_.Current()->empty()) << c.name;
    ::unlink((dir_ / "fail").c_str());
  }
  EXPECT_EQ(logs_.Error().find(kHash1), std::string::npos);
  EXPECT_EQ(logs_.Error().find(kHash2), std::string::npos);
}

}  // namespace

}  // namespace tov
