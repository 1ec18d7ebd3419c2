#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/date_format.h"
#include "platform/product_paths.h"

namespace {

std::atomic<bool> logSwitch{LOGFILE_SWITCH_AT_LOAD};

const std::string ndir = platform::LogDirectory();
const std::string nfile = ndir.empty() ? std::string() : ndir + LOGFILE_NAME;

// The log records whole requests and what was signed: its folders are the
// user's alone (0700) and so is the file (0600).
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Creates each missing folder of the path; folders that exist stay as they are.
void CreateFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), kFolderMode);
  }
  mkdir(path.c_str(), kFolderMode);
}

void WriteAll(int fd, const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// Appends to the log file if it exists; never creates it.
void AppendLine(const std::string& line) {
  if (nfile.empty()) return;
  int fd = open(nfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  WriteAll(fd, line);
  close(fd);
}

}  // namespace

bool setlogSwitch(bool on) {
  logSwitch.store(on, std::memory_order_relaxed);
  return on;
}

bool getlogSwitch() { return logSwitch.load(std::memory_order_relaxed); }

void CreateFile(const std::string& firstLine) {
  if (!getlogSwitch() || ndir.empty()) return;
  std::error_code error;
  if (!std::filesystem::exists(ndir, error)) CreateFolders(ndir);
  if (!std::filesystem::exists(ndir, error)) return;
  int fd = open(nfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return;
  // A file made earlier, or by someone else's umask, becomes private too.
  fchmod(fd, kFileMode);
  WriteAll(fd, firstLine);
  close(fd);
}

void logFile(const std::string& message) {
  if (!getlogSwitch()) return;
  AppendLine("[" + platform::FormatLogDate(std::time(nullptr)) + "]" + message + "\n");
}

void slogFile(const char* text) {
  if (!getlogSwitch() || text == nullptr) return;
  AppendLine(std::string(text) + "\n");
}

const std::string& LogDirectory() { return ndir; }
const std::string& LogFilePath() { return nfile; }
