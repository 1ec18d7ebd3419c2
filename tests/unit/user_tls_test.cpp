// The user's TLS material (usertls/material.h) and the browsers' stores that
// are made to trust it (usertls/trust_stores.h), in scratch folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ossl/unique_ptr.h"
#include "tests/support/run_as_user.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/shell_command.h"
#include "usertls/material.h"
#include "usertls/trust_stores.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchFolder;
using testing_support::Shell;
using usertls::MaterialOutcome;
using usertls::StoreOutcome;

const std::string kPassphrase = "passphrase of the test material";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct stat Status(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status;
}

using Certificate = ossl::UniquePtr<X509>;

// The certificates of a PEM file, in order.
std::vector<Certificate> Certificates(const std::string& path) {
  std::vector<Certificate> certificates;
  const std::string text = ReadFile(path);
  ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  return certificates;
}

// The TLS folder in a fresh home below the scratch folder.
std::string MaterialFolder(const ScratchFolder& scratch) { return scratch.path() + "/home/.local/share/vasquill/"; }

// Whether OpenSSL's verification, with the anchor as the only trusted
// certificate, accepts the service's certificate for 127.0.0.1.
bool VerifiesFor127001(const std::string& folder) {
  std::vector<Certificate> chain = Certificates(folder + "server.crt");
  std::vector<Certificate> anchor = Certificates(folder + "anchor.crt");
  if (chain.size() != 2 || anchor.size() != 1) return false;
  ossl::UniquePtr<X509_STORE> store(X509_STORE_new());
  ossl::UniquePtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), anchor[0].get());
  X509_STORE_CTX_init(context.get(), store.get(), chain[0].get(), nullptr);
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), "127.0.0.1");
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(context.get()) == 1;
}

TEST(UserTlsMaterial, TheFirstRunMakesMaterialThatOnlyTheUserCanRead) {
  ScratchFolder scratch("usertls");
  const std::string folder = MaterialFolder(scratch);
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade) << problem;

  EXPECT_EQ(Status(folder).st_mode & 07777, 0700u);
  EXPECT_EQ(Status(folder + "server.key").st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(Status(folder + "server.key").st_mode));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"anchor.crt", "server.crt", "server.key"}));
  EXPECT_TRUE(usertls::MaterialUsable(folder, kPassphrase));

  // The key opens with the passphrase alone.
  const std::string key = ReadFile(folder + "server.key");
  EXPECT_NE(key.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  for (const std::string& passphrase : {kPassphrase, std::string("wrong"), std::string()}) {
    ossl::UniquePtr<BIO> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    ossl::UniquePtr<EVP_PKEY> opened(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase.c_str())));
    EXPECT_EQ(opened != nullptr, passphrase == kPassphrase) << passphrase;
  }

  // The anchor is a CA limited to 127.0.0.1 and localhost by critical name
  // constraints, and it vouches for the service's certificate.
  EXPECT_TRUE(VerifiesFor127001(folder));
  std::vector<Certificate> anchor = Certificates(folder + "anchor.crt");
  ASSERT_EQ(anchor.size(), 1u);
  const int constraints = X509_get_ext_by_NID(anchor[0].get(), NID_name_constraints, -1);
  ASSERT_GE(constraints, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(anchor[0].get(), constraints)), 1);
  const std::string nickname = usertls::AnchorNickname(folder + "anchor.crt");
  EXPECT_EQ(nickname.rfind(usertls::kAnchorNicknamePrefix, 0), 0u);
  EXPECT_EQ(nickname.size(), std::string(usertls::kAnchorNicknamePrefix).size() + 16);
}

TEST(UserTlsMaterial, ASecondRunLeavesTheMaterialAsItIs) {
  ScratchFolder scratch("usertls");
  const std::string folder = MaterialFolder(scratch);
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade) << problem;
  std::vector<std::pair<std::string, struct stat>> before;
  for (const char* name : {"server.key", "server.crt", "anchor.crt"}) before.emplace_back(ReadFile(folder + name), Status(folder + name));

  EXPECT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kKept) << problem;
  int i = 0;
  for (const char* name : {"server.key", "server.crt", "anchor.crt"}) {
    const struct stat now = Status(folder + name);
    EXPECT_EQ(ReadFile(folder + name), before[i].first) << name;
    EXPECT_EQ(now.st_ino, before[i].second.st_ino) << name;
    EXPECT_EQ(now.st_mtim.tv_nsec, before[i].second.st_mtim.tv_nsec) << name;
    ++i;
  }
}

// Material made with OpenSSL's command line in the module's form, whose
// certificate ends after `days` days.
void WriteMaterialEndingIn(const std::string& folder, int days) {
  Shell("cd '" + folder + "'\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out anchor.crt "
        "  -days 800 -subj '/O=Vasquill/CN=" + usertls::kAnchorNicknamePrefix + "0123456789abcdef' "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null\n"
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout plain.key "
        "  -subj /CN=127.0.0.1 -out request.csr 2>/dev/null\n"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > extensions\n"
        "openssl x509 -req -in request.csr -CA anchor.crt -CAkey ca.key -set_serial 7 -days " + std::to_string(days) +
        "  -extfile extensions -out leaf.crt 2>/dev/null\n"
        "cat leaf.crt anchor.crt > server.crt\n"
        "(umask 077; openssl pkcs8 -topk8 -v2 aes-256-cbc -in plain.key -out server.key -passout 'pass:" + kPassphrase + "')\n"
        "rm ca.key plain.key request.csr extensions leaf.crt\n");
}

TEST(UserTlsMaterial, MaterialThatEndsWithin30DaysIsRenewed) {
  const struct {
    int days;
    MaterialOutcome outcome;
  } rows[] = {{400, MaterialOutcome::kKept}, {31, MaterialOutcome::kKept}, {29, MaterialOutcome::kMade}, {2, MaterialOutcome::kMade}};
  for (const auto& row : rows) {
    ScratchFolder scratch("usertls");
    const std::string folder = MaterialFolder(scratch);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    WriteMaterialEndingIn(folder, row.days);
    const std::string key = ReadFile(folder + "server.key");
    std::string problem;
    EXPECT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), row.outcome) << row.days << " days " << problem;
    EXPECT_EQ(ReadFile(folder + "server.key") == key, row.outcome == MaterialOutcome::kKept) << row.days;
    EXPECT_TRUE(usertls::MaterialUsable(folder, kPassphrase)) << row.days;
  }
}

TEST(UserTlsMaterial, MaterialThatIsBrokenOrNotPrivateIsReplaced) {
  ScratchFolder elsewhere("usertls-elsewhere");
  const struct {
    const char* name;
    const char* spoil;  // shell command run in the folder
  } rows[] = {
      {"key not PEM", "printf garbage > server.key"},
      {"key missing", "rm server.key"},
      {"key readable by others", "chmod 0644 server.key"},
      {"key of another user", "chown nobody server.key"},
      {"key a link to a usable key", "mv server.key ../linked.key && ln -s ../linked.key server.key"},
      {"certificate of another key", "cd .. && mkdir other && cd other && openssl req -x509 -newkey ec -pkeyopt "
                                     "ec_paramgen_curve:P-256 -nodes -keyout k -out c -subj /CN=127.0.0.1 -days 300 "
                                     "2>/dev/null && cat c ../vasquill/anchor.crt > ../vasquill/server.crt"},
      {"certificate cut short", "head -c 300 server.crt > cut && mv cut server.crt"},
      {"anchor missing", "rm anchor.crt"},
      {"anchor another certificate", "head -n $(grep -c '' anchor.crt) server.crt > anchor.crt"},
  };
  for (const auto& row : rows) {
    ScratchFolder scratch("usertls");
    const std::string folder = MaterialFolder(scratch);
    std::string problem;
    ASSERT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade) << problem;
    Shell("cd '" + folder + "' && " + row.spoil);
    const std::string linkTarget = ReadFile(folder + "../linked.key");
    EXPECT_FALSE(usertls::MaterialUsable(folder, kPassphrase)) << row.name;

    EXPECT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade) << row.name << problem;
    const struct stat key = Status(folder + "server.key");
    EXPECT_TRUE(S_ISREG(key.st_mode)) << row.name;
    EXPECT_EQ(key.st_mode & 07777, 0600u) << row.name;
    EXPECT_EQ(key.st_uid, geteuid()) << row.name;
    EXPECT_TRUE(usertls::MaterialUsable(folder, kPassphrase)) << row.name;
    EXPECT_TRUE(VerifiesFor127001(folder)) << row.name;
    EXPECT_EQ(ReadFile(folder + "../linked.key"), linkTarget) << row.name;  // what a link named stays untouched
  }
}

TEST(UserTlsMaterial, AFolderThatIsNotTheUsersOwnIsRefused) {
  const struct {
    const char* name;
    const char* prepare;  // shell command run in the parent of the folder
  } rows[] = {
      {"a link to a folder of the user", "mkdir -m 0700 real && ln -s real vasquill"},
      {"a folder of another user", "mkdir -m 0700 vasquill && chown nobody vasquill"},
      {"a folder others may write to", "mkdir vasquill && chmod 0777 vasquill"},
      {"a file", "printf x > vasquill"},
  };
  for (const auto& row : rows) {
    ScratchFolder scratch("usertls");
    const std::string folder = MaterialFolder(scratch);
    fs::create_directories(fs::path(folder).parent_path().parent_path());
    Shell("cd '" + fs::path(folder).parent_path().parent_path().string() + "' && " + row.prepare);
    std::string problem;
    EXPECT_NE(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade) << row.name;
    EXPECT_FALSE(problem.empty()) << row.name;
    EXPECT_FALSE(fs::exists(folder + "server.key")) << row.name;
    EXPECT_FALSE(fs::exists(scratch.path() + "/home/.local/share/real/server.key")) << row.name;
  }
}

// Two users other than root, each with a home of their own: each gets
// material of their own, and neither can read the other's key.
TEST(UserTlsMaterial, EachUserHasMaterialOfTheirOwnThatTheOtherCannotRead) {
  ScratchFolder scratch("usertls");
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const uid_t users[] = {testing_support::kNobody, testing_support::kNobody - 1};
  std::vector<std::string> folders;
  for (uid_t user : users) {
    const std::string home = scratch.path() + "/home-" + std::to_string(user);
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    fs::permissions(home, fs::perms::owner_all);
    folders.push_back(home + "/.local/share/vasquill/");
    const std::string folder = folders.back();
    std::optional<std::string> made = testing_support::RunAsUser(user, [&] {
      std::string problem;
      return usertls::EnsureMaterial(folder, kPassphrase, &problem) == MaterialOutcome::kMade ? "made" : problem;
    });
    EXPECT_EQ(made, "made") << user;
    EXPECT_EQ(Status(folder + "server.key").st_uid, user);
  }
  EXPECT_NE(ReadFile(folders[0] + "server.key"), ReadFile(folders[1] + "server.key"));
  for (int reader = 0; reader < 2; ++reader) {
    const std::string others = folders[1 - reader] + "server.key";
    std::optional<std::string> opened = testing_support::RunAsUser(users[reader], [&] {
      int fd = open(others.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      return std::string(fd >= 0 ? "opened" : errno == EACCES ? "denied" : "other error");
    });
    EXPECT_EQ(opened, "denied") << users[reader];
  }
}

// A home with an NSS database at `relative` (made by certutil, as a browser
// makes it).
void MakeStore(const std::string& home, const std::string& relative) {
  fs::create_directories(home + "/" + relative);
  Shell("certutil -N --empty-password -d 'sql:" + home + "/" + relative + "'");
}

// The trust attributes of a nickname in a store, "" when it is not there.
std::string TrustOf(const std::string& store, const std::string& nickname) {
  std::istringstream lines(Shell("certutil -L -d 'sql:" + store + "'"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(nickname + " ", 0) != 0) continue;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.substr(line.find_last_of(' ') + 1);
  }
  return "";
}

std::vector<std::string> Folders(const std::vector<usertls::TrustStore>& stores) {
  std::vector<std::string> folders;
  for (const auto& store : stores) folders.push_back(store.folder);
  return folders;
}

// A home as a user of Chromium and Firefox has it: Chromium's old store,
// Firefox profiles in both places (relative and absolute paths, one listed
// profile that does not exist).
struct BrowserHome {
  ScratchFolder scratch{"usertls-home"};
  std::string home = scratch.path();
  std::string chromium = home + "/.local/share/pki/nssdb";
  std::string oldChromium = home + "/.pki/nssdb";
  std::string firefox = home + "/.mozilla/firefox/ab12cd.default-esr";
  std::string newFirefox = home + "/elsewhere/profile";
  std::string record = home + "/trusted-stores";  // where the material would keep it

  BrowserHome() {
    MakeStore(home, ".pki/nssdb");
    MakeStore(home, ".mozilla/firefox/ab12cd.default-esr");
    fs::create_directories(newFirefox);
    scratch.Add(".mozilla/firefox/profiles.ini",
                "[General]\r\nStartWithLastProfile=1\r\n\r\n[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\n"
                "Path=ab12cd.default-esr\r\nDefault=1\r\n\r\n[Profile1]\r\nName=gone\r\nIsRelative=1\r\nPath=gone\r\n");
    scratch.Add(".config/mozilla/firefox/profiles.ini",
                "[Profile0]\nName=new\nPath=" + newFirefox + "\nIsRelative=0\n\n[Install4F96D1932A9F858E]\nDefault=x\n");
  }
};

TEST(UserTlsTrust, TheAnchorIsRegisteredInEveryStoreOfTheHome) {
  BrowserHome browser;
  const std::vector<usertls::TrustStore> stores = usertls::TrustStores(browser.home);
  EXPECT_EQ(Folders(stores), (std::vector<std::string>{browser.chromium, browser.oldChromium, browser.firefox,
                                                       browser.newFirefox}));
  ScratchFolder material("usertls");
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(MaterialFolder(material), kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string anchor = MaterialFolder(material) + "anchor.crt";
  const std::string nickname = usertls::AnchorNickname(anchor);

  for (const auto& result : usertls::RegisterAnchor(anchor, nickname, stores, browser.record)) {
    EXPECT_EQ(result.outcome, StoreOutcome::kRegistered) << result.folder << ": " << result.problem;
    EXPECT_EQ(TrustOf(result.folder, nickname), "C,,") << result.folder;
  }
  EXPECT_EQ(Status(browser.chromium).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(browser.home + "/snap"));
  EXPECT_FALSE(fs::exists(browser.home + "/.mozilla/firefox/gone"));

  // Once more: nothing to do, and no database is written.
  const auto before = fs::last_write_time(browser.chromium + "/cert9.db");
  for (const auto& result : usertls::RegisterAnchor(anchor, nickname, usertls::TrustStores(browser.home), browser.record)) {
    EXPECT_EQ(result.outcome, StoreOutcome::kUnchanged) << result.folder << ": " << result.problem;
  }
  EXPECT_EQ(fs::last_write_time(browser.chromium + "/cert9.db"), before);
}

TEST(UserTlsTrust, RenewedMaterialReplacesOurOldAnchorAndNothingElse) {
  BrowserHome browser;
  ScratchFolder material("usertls");
  const std::string folder = MaterialFolder(material);
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string oldNickname = usertls::AnchorNickname(folder + "anchor.crt");
  usertls::RegisterAnchor(folder + "anchor.crt", oldNickname, usertls::TrustStores(browser.home), browser.record);
  // A certificate the user trusts of their own, with a name close to ours.
  Shell("cd '" + material.path() + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout k -out c -subj '/CN=Vasquill local' -days 30 2>/dev/null && "
        "certutil -A -d 'sql:" + browser.chromium + "' -n 'Vasquill local' -t C,, -i c");

  fs::remove(folder + "server.key");
  ASSERT_EQ(usertls::EnsureMaterial(folder, kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string nickname = usertls::AnchorNickname(folder + "anchor.crt");
  ASSERT_NE(nickname, oldNickname);
  for (const auto& result : usertls::RegisterAnchor(folder + "anchor.crt", nickname, usertls::TrustStores(browser.home),
                                                    browser.record)) {
    EXPECT_EQ(result.outcome, StoreOutcome::kRegistered) << result.folder << ": " << result.problem;
    EXPECT_EQ(TrustOf(result.folder, nickname), "C,,") << result.folder;
    EXPECT_EQ(TrustOf(result.folder, oldNickname), "") << result.folder;
  }
  EXPECT_EQ(TrustOf(browser.chromium, "Vasquill local"), "C,,");
}

TEST(UserTlsTrust, AStoreThatCannotBeWrittenIsSkippedAndTheOthersAreServed) {
  BrowserHome browser;
  // Firefox's database broken, Chromium's old one locked by a password.
  { std::ofstream(browser.firefox + "/cert9.db", std::ios::trunc) << "not a database"; }
  fs::remove_all(browser.oldChromium);
  fs::create_directories(browser.oldChromium);
  Shell("printf secret > '" + browser.home + "/password' && certutil -N -d 'sql:" + browser.oldChromium + "' -f '" +
        browser.home + "/password'");
  ScratchFolder material("usertls");
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(MaterialFolder(material), kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string anchor = MaterialFolder(material) + "anchor.crt";
  const std::string nickname = usertls::AnchorNickname(anchor);

  for (const auto& result : usertls::RegisterAnchor(anchor, nickname, usertls::TrustStores(browser.home), browser.record)) {
    const bool spoiled = result.folder == browser.firefox || result.folder == browser.oldChromium;
    EXPECT_EQ(result.outcome, spoiled ? StoreOutcome::kSkipped : StoreOutcome::kRegistered) << result.folder;
    EXPECT_EQ(result.problem.empty(), !spoiled) << result.folder << ": " << result.problem;
  }
  EXPECT_EQ(TrustOf(browser.newFirefox, nickname), "C,,");
  EXPECT_EQ(ReadFile(browser.firefox + "/cert9.db"), "not a database");
}

// A store whose database is as the last pass left it is not looked at (no
// certutil needed); one that changed since is looked at again, and so is
// every store when the record is gone.
TEST(UserTlsTrust, OnlyAStoreThatChangedSinceTheLastPassIsLookedAt) {
  BrowserHome browser;
  ScratchFolder material("usertls");
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(MaterialFolder(material), kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string anchor = MaterialFolder(material) + "anchor.crt";
  const std::string nickname = usertls::AnchorNickname(anchor);
  const auto stores = usertls::TrustStores(browser.home);
  usertls::RegisterAnchor(anchor, nickname, stores, browser.record);

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", material.path().c_str(), 1);
  const auto unseen = usertls::RegisterAnchor(anchor, nickname, stores, browser.record);
  setenv("PATH", path.c_str(), 1);
  for (const auto& result : unseen) EXPECT_EQ(result.outcome, StoreOutcome::kUnchanged) << result.folder;

  // Our anchor deleted from Chromium's store behind our back.
  Shell("certutil -D -d 'sql:" + browser.chromium + "' -n '" + nickname + "'");
  for (const auto& result : usertls::RegisterAnchor(anchor, nickname, stores, browser.record)) {
    EXPECT_EQ(result.outcome, result.folder == browser.chromium ? StoreOutcome::kRegistered : StoreOutcome::kUnchanged)
        << result.folder << ": " << result.problem;
    EXPECT_EQ(TrustOf(result.folder, nickname), "C,,") << result.folder;
  }

  const std::string record = ReadFile(browser.record);
  fs::remove(browser.record);
  for (const auto& result : usertls::RegisterAnchor(anchor, nickname, stores, browser.record)) {
    EXPECT_EQ(result.outcome, StoreOutcome::kUnchanged) << result.folder << ": " << result.problem;
  }
  EXPECT_EQ(ReadFile(browser.record), record);
  EXPECT_EQ(Status(browser.record).st_mode & 07777, 0600u);
}

TEST(UserTlsTrust, WithoutNssToolsEveryStoreIsSkipped) {
  BrowserHome browser;
  ScratchFolder material("usertls");
  std::string problem;
  ASSERT_EQ(usertls::EnsureMaterial(MaterialFolder(material), kPassphrase, &problem), MaterialOutcome::kMade);
  const std::string anchor = MaterialFolder(material) + "anchor.crt";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", material.path().c_str(), 1);
  const auto results = usertls::RegisterAnchor(anchor, usertls::AnchorNickname(anchor), usertls::TrustStores(browser.home),
                                              browser.record);
  setenv("PATH", path.c_str(), 1);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& result : results) {
    EXPECT_EQ(result.outcome, StoreOutcome::kSkipped) << result.folder;
    EXPECT_NE(result.problem.find("certutil"), std::string::npos) << result.problem;
  }
  EXPECT_FALSE(fs::exists(browser.chromium));
}

}  // namespace
