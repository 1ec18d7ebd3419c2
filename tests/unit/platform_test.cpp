// Dates, bundles, the install root and the user, as the platform layer sees them.

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/bundle.h"
#include "platform/date_format.h"
#include "platform/install_root.h"
#include "platform/product_paths.h"
#include "platform/user.h"

namespace {

namespace fs = std::filesystem;

// --- Dates ----------------------------------------------------------------------

// Sets the time zone for one test and restores the previous one.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    had_ = previous != nullptr;
    if (had_) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string previous_;
};

TEST(FormatLogDate, WritesMonthDayAndTwentyFourHourClockInLocalTime) {
  struct Row {
    const char* zone;
    std::time_t when;
    const char* text;
  };
  const Row rows[] = {
      {"UTC0", 1639069503, "12-09 17:05:03"},  // 2021-12-09 17:05:03 UTC
      {"UTC0", 1704164645, "01-02 03:04:05"},
      {"UTC0", 1704067199, "12-31 23:59:59"},
      {"CST-8", 1639069503, "12-10 01:05:03"},  // eight hours east: the next day
      {"EST5", 1704164645, "01-01 22:04:05"},   // five hours west: the day before
  };
  for (const Row& row : rows) {
    TimeZone zone(row.zone);
    EXPECT_EQ(platform::FormatLogDate(row.when), row.text) << row.zone << " " << row.when;
  }
}

// --- Install root and user --------------------------------------------------------

TEST(InstallRoot, IsTheBuildsRootInFrontOfEveryPath) {
  EXPECT_EQ(platform::InstallRoot(), TEST_INSTALL_ROOT);
  EXPECT_EQ(platform::RootedPath("/usr/lib/vasquill/"), std::string(TEST_INSTALL_ROOT) + "/usr/lib/vasquill/");
}

// Runs the program at a path, with one argument or none, and returns what it
// printed.
std::string RunProbe(const std::string& path, const std::string& argument = "") {
  std::string command = "'" + path + "'";
  if (!argument.empty()) command += " '" + argument + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string output;
  char chunk[512];
  size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, read);
  return output;
}

// --- The product's paths -------------------------------------------------------------

// Sets or unsets an environment variable for one test and restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* previous = std::getenv(name);
    had_ = previous != nullptr;
    if (had_) previous_ = previous;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (had_) {
      setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool had_ = false;
  std::string previous_;
};

std::string Home() {
  std::string home = platform::HomeDirectory();
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

// The Linux layout, each path with the install root in front.
TEST(ProductPaths, TheLinuxLayoutBelowTheInstallRoot) {
  const std::string root = TEST_INSTALL_ROOT;
  ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
  ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  const struct {
    std::string path, expected;
  } rows[] = {
      {platform::ApplicationBundlePath("Vasquill"), "/usr/lib/vasquill/Vasquill.app"},
      {platform::ApplicationBundlePath("TarvenUninstallServer"), "/usr/lib/vasquill/TarvenUninstallServer.app"},
      {platform::UninstallScriptPath(), "/usr/lib/vasquill/TarvenUninstallServer.app/Contents/Resources/unistall.sh"},
      {platform::ComponentDirectory(), "/usr/lib/vasquill/component/"},
      {platform::AdapterInstallPath(), "/usr/lib/vasquill/tarven_ukey.dylib"},
      {platform::VendorDriverPath("test"), "/usr/lib/vasquill/softkey/libvasquill_softkey.so"},
      {platform::VendorDriverPath("p11"), "/usr/lib/vasquill/p11/libvasquill_p11.so"},
      {platform::VendorDriverPath("wq"), "/usr/local/ZELK/ZELKUSBKEY2/libtarven_wdusbkey.dylib"},
      {platform::VendorDriverPath("tdr"),
       "/Library/Application Support/Quenmark/TARVEN_UKey_Quenmark/tarven_unified_tdrukey.dylib"},
      {platform::VendorDriverPath("ft2G"), "/usr/local/lib/tarven_unified_ftukey.dylib"},
      {platform::TlsMaterialDirectory(), Home() + "/.local/share/vasquill/"},
      {platform::ServerCertificatePath(), Home() + "/.local/share/vasquill/server.crt"},
      {platform::ServerKeyPath(), Home() + "/.local/share/vasquill/server.key"},
      {platform::TrustAnchorPath(), Home() + "/.local/share/vasquill/anchor.crt"},
      {platform::ToolPath("vasquill-cli"), "/usr/bin/vasquill-cli"},
      {platform::LogDirectory(), Home() + "/.cache/vasquill/"},
      {platform::AutostartDirectory(), Home() + "/.config/autostart"},
      {platform::SoftKeyStoreDirectory(), Home() + "/.local/share/vasquill-softkey/"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.path, root + row.expected);
}

// Vendor keys are matched byte for byte, case-sensitive.
TEST(ProductPaths, UnknownVendorsHaveNoDriver) {
  for (const std::string unknown : {"WQ", "", "wq ", "FT2G", "ft2g", "test\n", "Test", "P11", "p11 "}) {
    EXPECT_EQ(platform::VendorDriverPath(unknown), "") << unknown;
  }
  EXPECT_EQ(platform::VendorDriverPath(std::string("wq\0x", 4)), "");
}

// The log folder follows XDG_CACHE_HOME and the TLS material XDG_DATA_HOME,
// each only when it is an absolute path.
TEST(ProductPaths, UserFoldersFollowAnAbsoluteXdgVariable) {
  const std::string root = TEST_INSTALL_ROOT;
  const struct {
    const char* variable;
    std::string (*folder)();
    std::string fallback;
  } folders[] = {
      {"XDG_CACHE_HOME", platform::LogDirectory, root + Home() + "/.cache/vasquill/"},
      {"XDG_DATA_HOME", platform::TlsMaterialDirectory, root + Home() + "/.local/share/vasquill/"},
  };
  for (const auto& folder : folders) {
    const struct {
      const char* value;  // nullptr: not set
      std::string folder;
    } rows[] = {
        {nullptr, folder.fallback},
        {"", folder.fallback},
        {"relative/cache", folder.fallback},
        {"~/cache", folder.fallback},
        {"/srv/cache", root + "/srv/cache/vasquill/"},
        {"/srv/cache//", root + "/srv/cache/vasquill/"},
        {"/", root + "/vasquill/"},
    };
    for (const auto& row : rows) {
      ScopedEnvironment set(folder.variable, row.value);
      EXPECT_EQ(folder.folder(), row.folder) << folder.variable << "=" << (row.value ? row.value : "(unset)");
    }
  }
}

// "vasquill-cli paths" prints the table of the build it belongs to, one
// NAME=PATH line each.
TEST(ProductPaths, TheCliPrintsEveryProductPath) {
  std::string expected;
  const auto paths = platform::ProductPaths();
  std::set<std::string> names;
  for (const auto& [name, path] : paths) {
    expected += name + "=" + path + "\n";
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(path.rfind(std::string(TEST_INSTALL_ROOT) + "/", 0), 0u) << name << "=" << path;
  }
  for (const char* name : {"SERVICE", "VASQUILL_SERVICE", "TRELMOSS_SERVICE", "UNINSTALL_SCRIPT", "COMPONENT_DIRECTORY",
                           "ADAPTER", "DRIVER_WQ", "DRIVER_TDR", "DRIVER_FT2G", "DRIVER_TEST", "DRIVER_P11", "LOG_DIRECTORY",
                           "SOFTKEY_STORES"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  EXPECT_EQ(paths.front().second, platform::BundleExecutablePath(platform::ApplicationBundlePath("Vasquill")));
  EXPECT_EQ(RunProbe(VASQUILL_CLI, "paths"), expected);
}

TEST(User, NameAndHomeComeFromThePasswordDatabase) {
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::UserName(), entry->pw_name);
  EXPECT_EQ(platform::HomeDirectory(), entry->pw_dir);
  EXPECT_FALSE(platform::UserName().empty());
}

// --- Bundles -----------------------------------------------------------------------

TEST(Bundle, KeepsTheApplicationLayout) {
  struct Row {
    std::string bundle;
    std::string name;
  };
  const Row rows[] = {
      {"/usr/lib/vasquill/Vasquill.app", "Vasquill"},
      {"/usr/lib/vasquill/Trelmoss.app", "Trelmoss"},
      {"/opt/my apps/Tarven Uninstall Server.app", "Tarven Uninstall Server"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(platform::BundleName(row.bundle), row.name);
    EXPECT_EQ(platform::BundleExecutablePath(row.bundle), row.bundle + "/Contents/MacOS/" + row.name);
    EXPECT_EQ(platform::BundleResourcesPath(row.bundle), row.bundle + "/Contents/Resources");
  }
}

TEST(Bundle, ExecutablePathIsTheRunningProgram) {
  EXPECT_EQ(platform::ExecutablePath(), fs::canonical("/proc/self/exe").string());
}

TEST(Bundle, MainBundleIsFoundFromTheExecutable) {
  const std::string root(platform::InstallRoot());
  ASSERT_FALSE(root.empty()) << "the unit tests need a build with VASQUILL_ROOT set";
  const fs::path top = fs::path(root) / ("bundle-test-" + std::to_string(getpid()));
  const fs::path bundle = top / "Probe App.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(BUNDLE_PROBE, bundle / "Contents/MacOS/Probe App");
  fs::create_directories(top / "loose");
  fs::copy_file(BUNDLE_PROBE, top / "loose/probe");

  // Inside a bundle: the bundle.  Elsewhere: the executable's own folder.
  EXPECT_EQ(RunProbe((bundle / "Contents/MacOS/Probe App").string()),
            bundle.string() + "\n" + (bundle / "Contents/MacOS/Probe App").string() + "\n");
  EXPECT_EQ(RunProbe((top / "loose/probe").string()),
            (top / "loose").string() + "\n" + (top / "loose/probe").string() + "\n");

  fs::remove_all(top);
}

}  // namespace
