#include "usertls/trust_stores.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/child_process.h"
#include "usertls/material.h"

namespace usertls {
namespace {

constexpr char kCertutil[] = "certutil";
constexpr char kTrustedCa[] = "C,,";

bool IsFolder(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The profile folders that a profiles.ini in `base` lists (Path=, relative to
// base unless IsRelative=0), those that exist.
void AddFirefoxProfiles(const std::string& base, std::vector<TrustStore>* stores) {
  std::ifstream ini(base + "/profiles.ini");
  std::string line, path;
  bool relative = true;
  auto finishSection = [&] {
    if (!path.empty()) {
      const std::string folder = relative && path[0] != '/' ? base + "/" + path : path;
      if (IsFolder(folder)) stores->push_back({folder});
    }
    path.clear();
    relative = true;
  };
  while (std::getline(ini, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') finishSection();
    if (line.rfind("Path=", 0) == 0) path = line.substr(5);
    if (line.rfind("IsRelative=", 0) == 0) relative = line.substr(11) != "0";
  }
  finishSection();
}

// Makes the database when the folder has none, as the browsers make theirs:
// without a password (a Firefox profile that Firefox has not opened yet, or
// Chromium's store, whose folders are then made with mode 0700).
bool MakeDatabase(const std::string& folder, std::string* problem) {
  struct stat status {};
  if (stat((folder + "/cert9.db").c_str(), &status) == 0) return true;
  if (!MakePrivateFolder(folder)) {
    *problem = std::string("cannot make the folder: ") + std::strerror(errno);
    return false;
  }
  platform::ProgramOptions quiet;
  quiet.quietOutput = true;
  quiet.captureErrorOutput = true;
  platform::ProgramResult made =
      platform::RunProgram({kCertutil, "-N", "--empty-password", "-d", "sql:" + folder}, quiet);
  if (!made.Succeeded()) *problem = "cannot make the database: " + made.errorOutput;
  return made.Succeeded();
}

// certutil on one store; a database with a password is never asked for it
// (the empty password file makes such a change fail instead of waiting).
platform::ProgramResult Certutil(const std::string& store, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {kCertutil, "-d", "sql:" + store, "-f", "/dev/null"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProgramOptions options;
  options.captureOutput = true;
  options.captureErrorOutput = true;
  return platform::RunProgram(argv, options);
}

// The nicknames of our anchors in a listing of "certutil -L", with their
// trust attributes.
std::vector<std::pair<std::string, std::string>> OurAnchors(const std::string& listing) {
  std::vector<std::pair<std::string, std::string>> anchors;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kAnchorNicknamePrefix, 0) != 0) continue;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const size_t gap = line.find_last_of(' ');
    if (gap == std::string::npos) continue;
    std::string nickname = line.substr(0, gap);
    while (!nickname.empty() && nickname.back() == ' ') nickname.pop_back();
    anchors.emplace_back(nickname, line.substr(gap + 1));
  }
  return anchors;
}

std::string Problem(const platform::ProgramResult& result) {
  std::string text = result.errorOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "certutil failed" : text;
}

StoreResult Register(const std::string& anchorPath, const std::string& nickname, const std::string& store) {
  StoreResult result{store, StoreOutcome::kSkipped, ""};
  platform::ProgramResult listed = Certutil(store, {"-L"});
  if (!listed.Succeeded()) {
    result.problem = "cannot list it: " + Problem(listed);
    return result;
  }
  bool present = false;
  std::vector<std::string> old;
  for (const auto& [name, trust] : OurAnchors(listed.output)) {
    if (name != nickname) old.push_back(name);
    else present = trust == kTrustedCa;
  }
  if (present && old.empty()) {
    result.outcome = StoreOutcome::kUnchanged;
    return result;
  }
  if (!present) {
    platform::ProgramResult added = Certutil(store, {"-A", "-n", nickname, "-t", kTrustedCa, "-i", anchorPath});
    if (!added.Succeeded()) {
      result.problem = "cannot add the anchor: " + Problem(added);
      return result;
    }
  }
  for (const std::string& name : old) {
    platform::ProgramResult removed = Certutil(store, {"-D", "-n", name});
    if (!removed.Succeeded()) {
      result.problem = "cannot remove the old anchor " + name + ": " + Problem(removed);
      return result;
    }
  }
  result.outcome = StoreOutcome::kRegistered;
  return result;
}

// A store's line in the record: its folder, and the modification time and
// size of its database; "" when it has none.
std::string StoreStamp(const std::string& folder) {
  struct stat status {};
  if (stat((folder + "/cert9.db").c_str(), &status) != 0) return std::string();
  return folder + "\t" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) +
         "\t" + std::to_string(status.st_size);
}

// The text of the record file ("" when there is none).
std::string ReadRecord(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The store lines of a record made for this nickname.
std::set<std::string> RecordedStamps(const std::string& record, const std::string& nickname) {
  std::set<std::string> stamps;
  std::istringstream lines(record);
  std::string line;
  if (!std::getline(lines, line) || line != nickname) return stamps;
  while (std::getline(lines, line)) stamps.insert(line);
  return stamps;
}

}  // namespace

std::vector<TrustStore> TrustStores(const std::string& home) {
  std::vector<TrustStore> stores = {{home + "/.local/share/pki/nssdb", true}};
  for (const char* chromium : {"/.pki/nssdb", "/snap/chromium/current/.pki/nssdb"}) {
    if (IsFolder(home + chromium)) stores.push_back({home + chromium});
  }
  for (const char* firefox : {"/.mozilla/firefox", "/.config/mozilla/firefox"}) AddFirefoxProfiles(home + firefox, &stores);
  return stores;
}

std::vector<StoreResult> RegisterAnchor(const std::string& anchorPath, const std::string& nickname,
                                        const std::vector<TrustStore>& stores, const std::string& recordPath) {
  std::vector<StoreResult> results;
  const std::string previous = ReadRecord(recordPath);
  const std::set<std::string> recorded = RecordedStamps(previous, nickname);
  std::string record = nickname + "\n";
  const bool available = platform::ProgramAvailable(kCertutil);
  for (const TrustStore& store : stores) {
    if (const std::string stamp = StoreStamp(store.folder); !stamp.empty() && recorded.count(stamp) != 0) {
      results.push_back({store.folder, StoreOutcome::kUnchanged, ""});
      record += stamp + "\n";
      continue;
    }
    std::string problem = available ? "the folder is gone" : "certutil (libnss3-tools) is not installed";
    if (available && (store.makeWhenMissing || IsFolder(store.folder)) && MakeDatabase(store.folder, &problem)) {
      results.push_back(Register(anchorPath, nickname, store.folder));
    } else {
      results.push_back({store.folder, StoreOutcome::kSkipped, problem});
    }
    if (results.back().outcome != StoreOutcome::kSkipped) record += StoreStamp(store.folder) + "\n";
  }
  if (record != previous) WriteAtomically(recordPath, record, 0600);
  return results;
}

}  // namespace usertls
