#pragma once

#include <string>
#include <vector>

// The service's TLS material and the browsers' trust in it, both for the user
// the service runs as (usertls/README.md).
namespace usertls {

// Makes sure the user's TLS material folder (platform::TlsMaterialDirectory())
// holds a usable key and certificate, making or renewing them when needed,
// then registers the local CA that issued the certificate in the user's
// browser stores.  Called by the service at every start, before it listens;
// never fails the start: it returns one line for each thing it did or could
// not do, for the service's console and log.
std::vector<std::string> PrepareUserTls(const std::string& keyPassphrase);

}  // namespace usertls
