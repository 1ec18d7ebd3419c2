// The start-up work on the user's TLS material, each against a reference
// measured in the same run (times from starting the staged service until it
// listens, medians of several starts):
//   startup_trusted  the material present and registered in a Chromium store
//                    and a Firefox profile, against the same start whose
//                    trust step has nothing to do: no record of the stores
//                    and no certutil to be found, so each store is skipped
//                    at once
//   startup_first    nothing there yet (material made, stores made or
//                    written), against startup_trusted

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/install_root.h"
#include "platform/product_paths.h"
#include "platform/user.h"
#include "tests/support/service_process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStarts = 9;

const std::string kHome = platform::RootedPath(platform::HomeDirectory());
const std::string kFirefox = kHome + "/.mozilla/firefox";

// Milliseconds from starting the service until it listens; negative when it
// did not.
double StartToListening() {
  const auto start = std::chrono::steady_clock::now();
  testing_support::ServiceProcess service;
  if (service.WaitForPort() == 0) {
    std::fprintf(stderr, "startup_bench: the staged service did not listen\n%s", service.Output().c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median of kStarts starts, each after `prepare`; negative when one failed.
template <typename Prepare>
double MedianStart(Prepare prepare) {
  std::vector<double> times;
  for (int i = 0; i < kStarts; ++i) {
    prepare();
    times.push_back(StartToListening());
    if (times.back() < 0) return -1;
  }
  std::sort(times.begin(), times.end());
  return times[kStarts / 2];
}

// Nothing of the service's: no material, no Chromium store, a Firefox profile
// that Firefox has made (its database without our anchor).
void Nothing() {
  fs::remove_all(platform::TlsMaterialDirectory());
  fs::remove_all(kHome + "/.local/share/pki");
  fs::remove_all(kFirefox);
  fs::create_directories(kFirefox + "/bench.default");
  std::ofstream(kFirefox + "/profiles.ini") << "[Profile0]\nName=bench\nIsRelative=1\nPath=bench.default\n";
  std::system(("certutil -N --empty-password -d 'sql:" + kFirefox + "/bench.default'").c_str());
}

void Line(const char* name, double value, double reference, const char* what) {
  if (value < 0 || reference <= 0) {
    std::printf("%s: failed\n", name);
    return;
  }
  std::printf("%s: %.1f ms, ratio %.2f to %s (%.1f ms)\n", name, value, value / reference, what, reference);
}

}  // namespace

int main() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const double first = MedianStart(Nothing);
  const double trusted = MedianStart([] {});
  // The same start, its trust step ending at once: certutil is not found.
  setenv("PATH", "/nonexistent", 1);
  const double untrusted = MedianStart([] { fs::remove(platform::TlsMaterialDirectory() + "trusted-stores"); });
  setenv("PATH", path.c_str(), 1);
  fs::remove_all(kFirefox);

  Line("startup_trusted", trusted, untrusted, "the same start with nothing to trust");
  Line("startup_first", first, trusted, "a start with the material present and trusted");
  return first < 0 || trusted < 0 || untrusted < 0;
}
