#pragma once

// Connections and request bodies for the tests that talk to the staged
// service.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ossl/unique_ptr.h"
#include "tools/client/https_client.h"

namespace testing_support {

// A TLS connection to the service; a failure to connect fails the test.
inline std::unique_ptr<vasquill_client::TlsConnection> Connect(
    int port, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  vasquill_client::ClientOptions options;
  options.timeout = timeout;
  std::string error;
  auto connection = vasquill_client::TlsConnection::Open(port, options, &error);
  EXPECT_NE(connection, nullptr) << error;
  return connection;
}

// A multipart form body of the given fields, in their order.
inline std::string Form(const std::string& boundary,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The first bytes a TLS client sends (its ClientHello record), made by
// OpenSSL's client into memory.
inline std::string ClientHello() {
  const ossl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
  const ossl::UniquePtr<SSL> ssl(SSL_new(context.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the connection owns both
  SSL_connect(ssl.get());  // wants to read the server's answer; the hello is out
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(size > 0 ? size : 0));
}

}  // namespace testing_support
