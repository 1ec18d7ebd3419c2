#pragma once

#include <sys/types.h>

#include <string>

// A library file opened once, for its signature check and for its loading.
// The check reads the bytes of this open file and the loader maps this same
// file (through /proc/self/fd), so a path that changes in between (a
// symbolic link flipped, another file renamed over it) cannot bring in code
// that was never checked.  Symbolic links are followed when the file is
// opened: vendors ship "libfoo.so" -> "libfoo.so.1".
class LibraryFile {
 public:
  // Opens the path for reading.  The result is not open when the path cannot
  // be opened or is not a regular file (a FIFO is not waited for).
  explicit LibraryFile(std::string path);
  ~LibraryFile();
  LibraryFile(const LibraryFile&) = delete;
  LibraryFile& operator=(const LibraryFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // The path as given; the signature file is this path with ".sig" appended.
  const std::string& Path() const { return path_; }
  // The open file's descriptor, for reading with pread (-1 when not open).
  int Descriptor() const { return fd_; }
  // The size when the file was opened.
  long long Size() const { return size_; }

  // dlopen of this open file with the flags.  Null when it does not load;
  // the loader's text is then in error, naming the library by its path.
  // The library sees itself by its path (dladdr), as if loaded by it.  A
  // descriptor of each file loaded stays open for the life of the process
  // (library_file.cpp says why): one per file, however often it is loaded.
  void* Load(int flags, std::string& error) const;

 private:
  std::string path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  long long size_ = 0;
};
