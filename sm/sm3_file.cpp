// SM3 of a file's content: the route of every library check.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "sm/sm3.h"

namespace CSM3 {
namespace {

// Large reads straight into buffers that the compression takes whole blocks
// from: the system calls and the hand-overs between the threads then cost
// nothing that counts.
constexpr size_t kReadSize = 1024 * 1024;
// Files up to this size are read by the hashing thread itself; above it a
// second thread reads ahead, so that the copy out of the page cache (about 4%
// of the hashing of a 64 MiB file) overlaps the hashing instead of adding to
// it: the file route then stays within 2% of hashing the same bytes in memory.
constexpr long long kReadAheadFrom = 4 * static_cast<long long>(kReadSize);

// One read from the file's start onwards: its byte count, 0 at the end, or -1
// for a failed read.
ssize_t ReadAt(int fd, unsigned char* buffer, off_t offset) {
  for (;;) {
    const ssize_t n = pread(fd, buffer, kReadSize, offset);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

// Hashes the file with one thread; 0, or 2 when a read failed.
int HashInOneThread(int fd, sm3_context& ctx) {
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  for (off_t offset = 0;;) {
    const ssize_t n = ReadAt(fd, buffer.get(), offset);
    if (n < 0) return 2;
    if (n == 0) return 0;
    sm3_update(&ctx, buffer.get(), static_cast<int>(n));
    offset += n;
  }
}

// Two buffers that a reader thread fills in turn while the hashing thread
// empties them in the same order.
class ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {}

  // Hashes the file; 0, or 2 when a read failed.  Throws std::system_error
  // when no reader thread can be started (nothing has been hashed then).
  int Hash(sm3_context& ctx) {
    std::thread reader(&ReadAhead::Read, this);
    int result = 0;
    for (int slot = 0;; slot ^= 1) {
      ssize_t n;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return slots_[slot].filled; });
        n = slots_[slot].size;
      }
      if (n <= 0) {
        result = n < 0 ? 2 : 0;
        break;
      }
      sm3_update(&ctx, slots_[slot].bytes.get(), static_cast<int>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].filled = false;
      }
      changed_.notify_all();
    }
    reader.join();
    return result;
  }

 private:
  struct Slot {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[kReadSize]};
    ssize_t size = 0;
    bool filled = false;
  };

  // Fills the slots in turn until the end of the file or a failed read,
  // which is handed over like a read and ends the reading.
  void Read() {
    off_t offset = 0;
    for (int slot = 0;; slot ^= 1) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !slots_[slot].filled; });
      }
      const ssize_t n = ReadAt(fd_, slots_[slot].bytes.get(), offset);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_[slot].size = n;
        slots_[slot].filled = true;
      }
      changed_.notify_all();
      if (n <= 0) return;
      offset += n;
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Slot slots_[2];
};

}  // namespace

int sm3_fd(int fd, unsigned char output[32]) {
  sm3_context ctx;
  sm3_starts(&ctx);
  struct stat status;
  int result;
  if (fstat(fd, &status) == 0 && status.st_size > kReadAheadFrom) {
    try {
      result = ReadAhead(fd).Hash(ctx);
    } catch (const std::system_error&) {
      result = HashInOneThread(fd, ctx);  // no thread to be had: read in turn
    }
  } else {
    result = HashInOneThread(fd, ctx);
  }
  sm3_finish(&ctx, output);
  std::memset(&ctx, 0, sizeof ctx);
  return result;
}

int sm3_file(const char* path, unsigned char output[32]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const int result = sm3_fd(fd, output);
  close(fd);
  return result;
}

}  // namespace CSM3
