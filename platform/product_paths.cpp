#include "platform/product_paths.h"

#include <cctype>
#include <cstdlib>

#include "platform/bundle.h"
#include "platform/install_root.h"
#include "platform/user.h"

namespace platform {
namespace {

// The installed places, from platform/product_layout.cmake, and the names of
// the libraries the install rules put there.
constexpr std::string_view kProductDirectory = VASQUILL_PRODUCT_DIR;
constexpr std::string_view kComponentDirectory = VASQUILL_COMPONENT_DIR;
constexpr std::string_view kAdapterDirectory = VASQUILL_ADAPTER_DIR;
constexpr std::string_view kSoftKeyDirectory = VASQUILL_SOFTKEY_DIR;
constexpr std::string_view kP11Directory = VASQUILL_P11_DIR;
constexpr std::string_view kToolsDirectory = VASQUILL_TOOLS_DIR;

constexpr std::string_view kAdapterName = VASQUILL_ADAPTER_FILE;
constexpr std::string_view kSoftKeyDriverName = VASQUILL_SOFTKEY_DRIVER_FILE;
constexpr std::string_view kP11DriverName = VASQUILL_P11_DRIVER_FILE;

// The vendors' own installers put their drivers at these paths; "test" is the
// software UKey and "p11" the PKCS#11 driver, which ship with the product.
struct VendorDriver {
  std::string_view vendor;
  std::string_view directory;
  std::string_view file;
};
constexpr VendorDriver kVendorDrivers[] = {
    {"wq", "/usr/local/ZELK/ZELKUSBKEY2", "libtarven_wdusbkey.dylib"},
    {"tdr", "/Library/Application Support/Quenmark/TARVEN_UKey_Quenmark", "tarven_unified_tdrukey.dylib"},
    {"ft2G", "/usr/local/lib", "tarven_unified_ftukey.dylib"},
    {"test", kSoftKeyDirectory, kSoftKeyDriverName},
    {"p11", kP11Directory, kP11DriverName},
};

std::string Joined(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

// An absolute path without trailing slashes ("/" becomes ""); false for
// anything that is not absolute.
bool TrimmedAbsolute(std::string path, std::string* trimmed) {
  if (path.empty() || path[0] != '/') return false;
  while (!path.empty() && path.back() == '/') path.pop_back();
  *trimmed = path;
  return true;
}

// A path below the user's home, rooted; "" when the home is unknown.
std::string BelowHome(std::string_view relative) {
  std::string home;
  if (!TrimmedAbsolute(HomeDirectory(), &home)) return std::string();
  return RootedPath(home + '/' + std::string(relative));
}

// A folder named by an XDG variable when that holds an absolute path, else
// the default below the home; rooted, with a trailing "/".
std::string XdgDirectory(const char* variable, std::string_view defaultBelowHome, std::string_view name) {
  std::string set;
  if (const char* value = std::getenv(variable); value && TrimmedAbsolute(value, &set)) {
    return RootedPath(set + '/' + std::string(name) + '/');
  }
  return BelowHome(std::string(defaultBelowHome) + '/' + std::string(name) + '/');
}

// A file of the user's TLS material; "" when the home is unknown.
std::string TlsMaterialFile(std::string_view name) {
  std::string directory = TlsMaterialDirectory();
  return directory.empty() ? directory : directory + std::string(name);
}

}  // namespace

std::string ApplicationBundlePath(std::string_view name) {
  return RootedPath(Joined(kProductDirectory, std::string(name) + ".app"));
}

std::string ComponentDirectory() { return RootedPath(std::string(kComponentDirectory) + '/'); }

std::string AdapterInstallPath() { return RootedPath(Joined(kAdapterDirectory, kAdapterName)); }

std::string VendorDriverPath(std::string_view vendor) {
  for (const VendorDriver& row : kVendorDrivers) {
    if (row.vendor != vendor) continue;
    return RootedPath(Joined(row.directory, row.file));
  }
  return std::string();
}

std::string TlsMaterialDirectory() { return XdgDirectory("XDG_DATA_HOME", ".local/share", "vasquill"); }

std::string ServerCertificatePath() { return TlsMaterialFile("server.crt"); }

std::string ServerKeyPath() { return TlsMaterialFile("server.key"); }

std::string TrustAnchorPath() { return TlsMaterialFile("anchor.crt"); }

std::string ToolPath(std::string_view name) { return RootedPath(Joined(kToolsDirectory, name)); }

std::string LogDirectory() { return XdgDirectory("XDG_CACHE_HOME", ".cache", "vasquill"); }

std::string AutostartDirectory() { return BelowHome(".config/autostart"); }

std::string SoftKeyStoreDirectory() { return BelowHome(".local/share/vasquill-softkey/"); }

std::string UninstallScriptPath() {
  return BundleResourcesPath(ApplicationBundlePath("TarvenUninstallServer")) + "/unistall.sh";
}

std::vector<std::pair<std::string, std::string>> ProductPaths() {
  auto executable = [](std::string_view name) { return BundleExecutablePath(ApplicationBundlePath(name)); };
  std::vector<std::pair<std::string, std::string>> paths = {
      {"SERVICE", executable("Vasquill")},
      {"VASQUILL_SERVICE", executable("VasquillService")},
      {"TRELMOSS_SERVICE", executable("TrelmossService")},
      {"COMPANION", executable("Trelmoss")},
      {"UNINSTALLER", executable("TarvenUninstallServer")},
      {"UNINSTALL_SCRIPT", UninstallScriptPath()},
      {"COMPONENT_DIRECTORY", ComponentDirectory()},
      {"ADAPTER", AdapterInstallPath()},
  };
  for (const VendorDriver& row : kVendorDrivers) {
    std::string name = "DRIVER_";
    for (char c : row.vendor) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    paths.emplace_back(name, VendorDriverPath(row.vendor));
  }
  paths.insert(paths.end(), {
                                {"CERTIFICATE", ServerCertificatePath()},
                                {"KEY", ServerKeyPath()},
                                {"ANCHOR", TrustAnchorPath()},
                                {"CLI", ToolPath("vasquill-cli")},
                                {"SIGN", ToolPath("vasquill-sign")},
                                {"PROVISION", ToolPath("vasquill-provision")},
                                {"LOG_DIRECTORY", LogDirectory()},
                                {"SOFTKEY_STORES", SoftKeyStoreDirectory()},
                                {"AUTOSTART", AutostartDirectory()},
                            });
  return paths;
}

}  // namespace platform
