#pragma once

// Insertion and removal of tokens, for WaitForKeyEvent and StopDetectUKey.

#include <cstdint>
#include <string>

namespace p11 {

// Blocks until a token is inserted or removed since the last event reported
// (the tokens present when the first wait began are known): kOk with the
// event and the token's serial, kDetectionStopped when StopTokenWaits ended
// it, or a driver code when the tokens cannot be listed.
int32_t WaitForTokenEvent(int32_t* event, std::string* serial);

// Ends every wait pending at this moment.
void StopTokenWaits();

}  // namespace p11
