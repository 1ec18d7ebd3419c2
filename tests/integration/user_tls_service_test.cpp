// The staged service and its user's TLS material: made and registered in the
// user's browser stores at the first start, left alone at the next, a store
// that cannot be written skipped, and material of their own for another user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/install_root.h"
#include "platform/product_paths.h"
#include "platform/user.h"
#include "tests/support/run_as_user.h"
#include "tests/support/service_process.h"
#include "tests/support/shell_command.h"
#include "tools/client/envelope.h"
#include "tools/client/https_client.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ServiceProcess;

const std::string kVersionAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
    "cb({\"ecode\":0,\"message\":\"成功\",\"version\":\"1.0.0.0\"}\n)";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// getVersion over TLS, trusting only the given local CA.
std::string AskVersion(int port, const std::string& anchor) {
  vasquill_client::ClientOptions options;
  options.caFile = anchor;
  std::string response;
  vasquill_client::Exchange(port, vasquill_client::GetRequest("cb", vasquill_client::BuildEnvelope("{\"pcode\":4}")),
                            response, options);
  return response;
}

// The listing of an NSS database ("certutil -L").
std::string StoreListing(const std::string& store) {
  return testing_support::Shell("certutil -L -d 'sql:" + store + "'");
}

std::string Home() { return platform::RootedPath(platform::HomeDirectory()); }

class UserTlsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The material and stores of the test's user, below the install root.
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(platform::TlsMaterialDirectory());
    fs::remove_all(chromium_);
    fs::remove_all(firefoxBase_);
    fs::create_directories(firefox_);
    std::ofstream(firefoxBase_ + "/profiles.ini") << "[Profile0]\nName=default\nIsRelative=1\nPath=test.default\n";
  }
  void TearDown() override { fs::remove_all(firefoxBase_); }

  const std::string chromium_ = Home() + "/.local/share/pki/nssdb";
  const std::string firefoxBase_ = Home() + "/.mozilla/firefox";
  const std::string firefox_ = firefoxBase_ + "/test.default";
};

TEST_F(UserTlsService, TheFirstStartMakesAndRegistersTheMaterialAndTheNextLeavesIt) {
  const std::string folder = platform::TlsMaterialDirectory();
  std::string nickname;
  struct stat firstKey {};
  {
    ServiceProcess service;
    const int port = service.WaitForPort();
    ASSERT_NE(port, 0) << service.Output();
    EXPECT_EQ(AskVersion(port, platform::TrustAnchorPath()), kVersionAnswer);

    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(platform::ServerKeyPath().c_str(), &firstKey), 0);
    EXPECT_EQ(firstKey.st_mode & 07777, 0600u);
    const std::string output = service.Output();
    EXPECT_NE(output.find("TLS material made"), std::string::npos) << output;
    for (const std::string& store : {chromium_, firefox_}) {
      const std::string listing = StoreListing(store);
      const size_t at = listing.find("Vasquill local CA ");
      ASSERT_NE(at, std::string::npos) << store << "\n" << output;
      nickname = listing.substr(at, listing.find(' ', at + 18) - at);
      EXPECT_NE(listing.find("C,,", at), std::string::npos) << listing;
    }
  }
  const std::string key = ReadFile(platform::ServerKeyPath());
  const auto listed = fs::last_write_time(chromium_ + "/cert9.db");

  ServiceProcess again;
  const int port = again.WaitForPort();
  ASSERT_NE(port, 0) << again.Output();
  EXPECT_EQ(AskVersion(port, platform::TrustAnchorPath()), kVersionAnswer);
  struct stat secondKey {};
  ASSERT_EQ(lstat(platform::ServerKeyPath().c_str(), &secondKey), 0);
  EXPECT_EQ(secondKey.st_ino, firstKey.st_ino);
  EXPECT_EQ(ReadFile(platform::ServerKeyPath()), key);
  EXPECT_EQ(fs::last_write_time(chromium_ + "/cert9.db"), listed);
  const std::string output = again.Output();
  EXPECT_EQ(output.find("TLS material made"), std::string::npos) << output;
  EXPECT_EQ(output.find("trust"), std::string::npos) << output;
  EXPECT_NE(StoreListing(firefox_).find(nickname), std::string::npos);
}

TEST_F(UserTlsService, AStoreThatCannotBeWrittenIsSkippedAndTheServiceAnswers) {
  std::ofstream(firefox_ + "/cert9.db") << "not a database";
  ServiceProcess service;
  const int port = service.WaitForPort();
  ASSERT_NE(port, 0) << service.Output();
  EXPECT_EQ(AskVersion(port, platform::TrustAnchorPath()), kVersionAnswer);
  const std::string output = service.Output();
  EXPECT_NE(output.find("trust store skipped: " + firefox_), std::string::npos) << output;
  EXPECT_NE(output.find("trust registered: " + chromium_), std::string::npos) << output;
}

// Firefox ESR reaches the service through the profile's database as the
// service registered it, with every certificate check in force; a profile
// the service did not register in (one that no profiles.ini lists) does not.
// Firefox's headless screenshot is written only once the page has loaded (a
// certificate error page never finishes).
TEST_F(UserTlsService, FirefoxTrustsTheServiceThroughItsProfile) {
  const std::string unlisted = Home() + "/unlisted-profile";
  fs::remove_all(unlisted);
  fs::create_directories(unlisted);
  ServiceProcess service;
  const int port = service.WaitForPort();
  ASSERT_NE(port, 0) << service.Output();
  const struct {
    std::string profile;
    bool reached;
  } rows[] = {{firefox_, true}, {unlisted, false}};
  for (const auto& row : rows) {
    const std::string shot = row.profile + "/screenshot.png";
    platform::ProgramOptions quiet;
    quiet.quietOutput = true;
    platform::RunProgram({"timeout", "20", "firefox-esr", "--headless", "--no-remote", "--profile", row.profile,
                          "--screenshot", shot, "https://127.0.0.1:" + std::to_string(port) + "/?jsoncallback=cb"},
                         quiet);
    EXPECT_EQ(fs::exists(shot), row.reached) << row.profile;
  }
  fs::remove_all(unlisted);
}

// The service of another user ("nobody", whose home lies below the install
// root as every home does for the staged product) makes material of its
// own, which it serves, and that user cannot read the test user's key.  The
// test runs as root, which starts both services and takes nobody's identity.
TEST_F(UserTlsService, AnotherUsersServiceHasMaterialOfItsOwn) {
  const auto user = testing_support::FindTestUser();
  ASSERT_TRUE(user) << "no test user (ctest's test \"test_user\" makes it)";
  const std::string myKey = user->home + "/.local/share/vasquill/server.key";
  const uid_t nobody = testing_support::kNobody;
  const passwd* entry = getpwuid(nobody);
  ASSERT_NE(entry, nullptr);
  const std::string home = platform::RootedPath(entry->pw_dir);
  fs::remove_all(home);
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
  fs::permissions(home, fs::perms::owner_all);
  const std::string folder = home + "/.local/share/vasquill/";
  {
    ServiceProcess mine(0, user->uid);  // the test user's material, made by their service
    ASSERT_NE(mine.WaitForPort(), 0) << mine.Output();
  }
  ASSERT_TRUE(fs::is_regular_file(myKey));

  ServiceProcess theirs(0, nobody);
  const int port = theirs.WaitForPort();
  ASSERT_NE(port, 0) << theirs.Output();
  struct stat key {};
  ASSERT_EQ(lstat((folder + "server.key").c_str(), &key), 0) << theirs.Output();
  EXPECT_EQ(key.st_uid, nobody);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_NE(ReadFile(folder + "server.key"), ReadFile(myKey));

  const auto seen = testing_support::RunAsUser(nobody, [&] {
    int fd = open(myKey.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    const std::string reading = fd >= 0 ? "read" : errno == EACCES ? "denied" : "failed";
    return reading + "|" + AskVersion(port, folder + "anchor.crt");
  });
  EXPECT_EQ(seen, "denied|" + kVersionAnswer);
  fs::remove_all(home);
}

}  // namespace
