#pragma once

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

// Symbolic links "flipping-N.dylib" in a folder that a thread flips between
// two targets as fast as it can, each time by renaming a fresh link over the
// old one, so that the path always exists.  Each link has a signature file
// beside it (a link to the given one).  Next() starts a link of a name never
// used before: a loader that keeps libraries by the name they were opened
// with opens its file again.  The flipping stops when this goes away.
class FlippingLinks {
 public:
  FlippingLinks(std::string folder, std::string first, std::string second, std::string signature)
      : folder_(std::move(folder)), first_(std::move(first)), second_(std::move(second)),
        signature_(std::move(signature)) {
    Next();
    thread_ = std::thread([this] {
      for (bool toSecond = true; !stop_; toSecond = !toSecond) Point(Name(current_), toSecond ? second_ : first_);
    });
  }
  ~FlippingLinks() {
    stop_ = true;
    thread_.join();
  }
  FlippingLinks(const FlippingLinks&) = delete;
  FlippingLinks& operator=(const FlippingLinks&) = delete;

  // The path of a new link, which is flipped from now on.
  std::string Next() {
    const int next = current_ + 1;
    const std::string link = Name(next);
    symlink(signature_.c_str(), (link + ".sig").c_str());
    Point(link, first_);
    current_ = next;
    return link;
  }

 private:
  std::string Name(int index) const { return folder_ + "/flipping-" + std::to_string(index) + ".dylib"; }

  static void Point(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".next";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) == 0) rename(fresh.c_str(), link.c_str());
  }

  std::string folder_, first_, second_, signature_;
  std::atomic<int> current_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How loads through flipping links ended.
struct LoadCounts {
  std::string otherCopy;  // the copy of the other library, never to be loaded
  int loaded = 0;         // code 0
  int refused = 0;        // the refusal expected of the other library
  int other = 0;          // any other code
  std::string Text() const {
    return std::to_string(loaded) + " loaded, " + std::to_string(refused) + " refused, " + std::to_string(other) +
           " other";
  }
};

// Copies a signed library with its signature file and another library into
// the folder, and loads through fresh links flipped between the two copies
// (each link with the signed library's signature file) again and again for
// the given time; load(path) returns the code of one load.
template <typename Load>
LoadCounts LoadThroughFlippingLinks(const std::string& folder, const std::filesystem::path& signedLibrary,
                                    const std::filesystem::path& otherLibrary,
                                    std::chrono::steady_clock::duration time, int refusal, Load load) {
  const std::string checked = folder + "/checked.dylib";
  LoadCounts counts;
  counts.otherCopy = folder + "/other.dylib";
  std::filesystem::copy_file(signedLibrary, checked);
  std::filesystem::copy_file(signedLibrary.string() + ".sig", checked + ".sig");
  std::filesystem::copy_file(otherLibrary, counts.otherCopy);

  FlippingLinks links(folder, checked, counts.otherCopy, checked + ".sig");
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    const int code = load(links.Next());
    if (code == 0) {
      ++counts.loaded;
    } else if (code == refusal) {
      ++counts.refused;
    } else {
      ++counts.other;
    }
  }
  return counts;
}

}  // namespace testing_support
