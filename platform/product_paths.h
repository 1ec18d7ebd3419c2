#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Every path of the product on a Linux system, with the install root in front
// (platform/product_layout.cmake names the installed places).  A path below
// the user's home is "" when the home is unknown.

// "/usr/lib/vasquill/<name>.app": the bundle of one of the product's
// applications (Vasquill, VasquillService, TrelmossService, Trelmoss,
// TarvenUninstallServer).
std::string ApplicationBundlePath(std::string_view name);

// The uninstaller's script, among the resources of its bundle.
std::string UninstallScriptPath();

// The component directory, with a trailing "/".
std::string ComponentDirectory();

// The UKey adapter at its install name.
std::string AdapterInstallPath();

// The driver library of a UKey vendor ("wq", "tdr", "ft2G", "test", "p11"); "" for
// any other vendor.
std::string VendorDriverPath(std::string_view vendor);

// The service's TLS certificate and key.
std::string ServerCertificatePath();
std::string ServerKeyPath();

// "/usr/bin/<name>": one of the tools.
std::string ToolPath(std::string_view name);

// The user's log folder, with a trailing "/": $XDG_CACHE_HOME/vasquill/ when
// that is an absolute path, else ~/.cache/vasquill/.
std::string LogDirectory();

// The user's login items (XDG autostart), without a trailing "/".
std::string AutostartDirectory();

// The software UKey's key stores, with a trailing "/".
std::string SoftKeyStoreDirectory();

// The product's paths as NAME and PATH, in a fixed order, for support and
// scripts: the programs' executables (SERVICE, VASQUILL_SERVICE,
// TRELMOSS_SERVICE, COMPANION, UNINSTALLER), UNINSTALL_SCRIPT,
// COMPONENT_DIRECTORY, ADAPTER, DRIVER_<VENDOR> for each vendor, CERTIFICATE,
// KEY, the tools (CLI, SIGN, PROVISION), LOG_DIRECTORY, SOFTKEY_STORES and
// AUTOSTART.
std::vector<std::pair<std::string, std::string>> ProductPaths();

}  // namespace platform
