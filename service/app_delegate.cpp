#include "service/app_delegate.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "logfile/logfile.h"
#include "service/https_server.h"
#include "service/tls_material.h"
#include "usertls/user_tls.h"

namespace {

constexpr std::chrono::seconds kPortRetryPause{10};

}  // namespace

void AppDelegate::ApplicationDidFinishLaunching() {
  platform::DetachNewThread([this] { OCServiceWorkerThread(); });
}

void AppDelegate::OCServiceWorkerThread() {
  // The user's TLS material and the browsers' trust in it, before the first
  // listening attempt loads that material.
  std::string passphrase = ServerKeyPassphrase();
  const std::vector<std::string> lines = usertls::PrepareUserTls(passphrase);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  for (const std::string& line : lines) {
    std::printf("%s\n", line.c_str());
    logFile(line);
  }
  CHttpsServer server;
  for (;;) {
    // A listening attempt returns only when it failed.
    for (int port = kFirstPort; port <= kLastPort; ++port) server.InitHttpServer(3, port);
    std::this_thread::sleep_for(kPortRetryPause);
  }
}
