#pragma once

// Asking the user for a PIN or a confirmation, the way Linux desktops ask for
// secrets.

#include <cstdint>
#include <string>

namespace softkey {

// What a prompt asks for: a PIN (the current one, a new one, the new one
// again) or the user's approval without a PIN.  The askpass program sees it in
// the environment variable VASQUILL_SOFTKEY_PROMPT ("current", "new",
// "confirm", "approve").
enum class PinKind { kCurrent, kNew, kConfirm, kApproval };

// Asks for a PIN: through the program named by VASQUILL_SOFTKEY_ASKPASS when
// it is set (the prompt text is its one argument, the PIN its standard
// output), otherwise through a zenity password entry when DISPLAY or
// WAYLAND_DISPLAY is set.  The program runs without a shell, in a process
// group of its own, for at most VASQUILL_SOFTKEY_ASKPASS_TIMEOUT seconds
// (default 120), and at most 256 bytes of its output are read.
// kOk with *pin, kPinUnavailable, kPinCancelled or kPinTimeout.
int32_t AskPin(PinKind kind, const std::string& serial, const std::string& prompt, std::string* pin);

// Asks the user to approve what text describes, without a PIN: the askpass
// program as above (exit status 0 approves, its output is not used), or a
// zenity question.  kOk when approved, kPinCancelled when refused, or
// kPinUnavailable or kPinTimeout as AskPin.
int32_t AskApproval(const std::string& serial, const std::string& text);

}  // namespace softkey
