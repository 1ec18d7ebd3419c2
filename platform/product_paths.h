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

// The user's TLS material, which the service makes for its user: the folder
// $XDG_DATA_HOME/vasquill/ when that is an absolute path, else
// ~/.local/share/vasquill/ (with a trailing "/"); in it the service's
// certificate followed by the local CA's (server.crt), its key (server.key),
// and the local CA's certificate alone (anchor.crt), which the browsers trust.
std::string TlsMaterialDirectory();
std::string ServerCertificatePath();
std::string ServerKeyPath();
std::string TrustAnchorPath();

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
// KEY, ANCHOR, the tools (CLI, SIGN, PROVISION), LOG_DIRECTORY, SOFTKEY_STORES and
// AUTOSTART.
std::vector<std::pair<std::string, std::string>> ProductPaths();

}  // namespace platform
