#include "sm/library_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The loader knows a library by the name it was opened with: a later dlopen
// of that name returns the library of that name without looking at any file
// (the match by device and inode comes only after).  A name /proc/self/fd/N
// must therefore name the same file for as long as the process runs: the
// descriptor behind every such name given to the loader stays open, and a
// file loaded before is loaded again by its first name.
struct LoaderName {
  dev_t device;
  ino_t inode;
  int fd;
  // The loader's own text of the name, replaced by the path (ShowPath);
  // kept, as another thread may be reading it.
  char* loaderText;
};

std::mutex m_loaderNamesLock;
// Never freed: a library may be loaded while the process ends.
std::vector<LoaderName>& m_loaderNames = *new std::vector<LoaderName>;

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The loader's last text with the descriptor's name replaced by the path.
std::string LoaderError(const std::string& name, const std::string& path) {
  const char* text = dlerror();
  std::string error = text != nullptr ? text : "";
  for (size_t at = error.find(name); at != std::string::npos; at = error.find(name, at + path.size())) {
    error.replace(at, name.size(), path);
  }
  return error;
}

// A library sees its own file by the name the loader keeps for it (dladdr,
// dl_iterate_phdr), and drivers find the files beside them by it: a library
// the loader newly opened as /proc/self/fd/N is shown with its path instead,
// as if it had been opened by that path.  The loader itself finds it again
// by the name it was opened with, which it keeps in a list of its own.
// Returns the loader's text that was replaced (null when nothing was).
char* ShowPath(void* handle, const std::string& name, const std::string& path) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      name != map->l_name) {
    return nullptr;
  }
  // The loader frees the text when it unloads the library.
  char* shown = strdup(path.c_str());
  if (shown == nullptr) return nullptr;
  char* replaced = map->l_name;
  map->l_name = shown;
  return replaced;
}

}  // namespace

LibraryFile::LibraryFile(std::string path) : path_(std::move(path)) {
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return;
  }
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  size_ = static_cast<long long>(status.st_size);
}

LibraryFile::~LibraryFile() {
  if (fd_ >= 0) close(fd_);
}

void* LibraryFile::Load(int flags, std::string& error) const {
  std::lock_guard<std::mutex> lock(m_loaderNamesLock);
  auto known = std::find_if(m_loaderNames.begin(), m_loaderNames.end(), [this](const LoaderName& name) {
    return name.device == device_ && name.inode == inode_;
  });
  const bool firstLoad = known == m_loaderNames.end();
  if (firstLoad) {
    const int kept = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
      error = path_ + ": " + std::strerror(errno);
      return nullptr;
    }
    known = m_loaderNames.insert(m_loaderNames.end(), LoaderName{device_, inode_, kept, nullptr});
  }
  // That descriptor holds this very file open, so its name still names it.
  const std::string name = DescriptorPath(known->fd);
  void* handle = dlopen(name.c_str(), flags);
  if (handle == nullptr) {
    error = LoaderError(name, path_);
    if (firstLoad) {
      close(known->fd);
      m_loaderNames.erase(known);
    }
    return nullptr;
  }
  if (char* replaced = ShowPath(handle, name, path_)) {
    // A text replaced before belonged to an earlier loading of the file,
    // unloaded since: nobody reads it any more.
    std::free(known->loaderText);
    known->loaderText = replaced;
  }
  return handle;
}
