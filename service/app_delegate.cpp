#include "service/app_delegate.h"

#include <chrono>
#include <thread>

#include "service/https_server.h"

namespace {

constexpr std::chrono::seconds kPortRetryPause{10};

}  // namespace

void AppDelegate::ApplicationDidFinishLaunching() {
  platform::DetachNewThread([this] { OCServiceWorkerThread(); });
}

void AppDelegate::OCServiceWorkerThread() {
  CHttpsServer server;
  for (;;) {
    // A listening attempt returns only when it failed.
    for (int port = kFirstPort; port <= kLastPort; ++port) server.InitHttpServer(3, port);
    std::this_thread::sleep_for(kPortRetryPause);
  }
}
