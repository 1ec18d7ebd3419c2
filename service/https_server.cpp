#include "service/https_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "logfile/logfile.h"
#include "ossl/unique_ptr.h"
#include "service/http_request.h"
#include "service/httpurl.h"
#include "service/openssl_multithread.h"
#include "service/peer_owner.h"
#include "service/scheduling.h"
#include "service/tls_io.h"
#include "service/tls_material.h"

// The road of one connection, step by step, and the function of each step:
//   accept             CHttpsServer::InitHttpServer (the listener's loop)
//   hand-off           ReadWriteThread0, a detached thread per connection
//   peer check         ReadWriteThread: PeerIsOwnUser
//   handshake          ReadWriteThread: TlsAccept
//   read, parse        ServeRequest: ReadHeaderBlock, CHttpRequest::Attach
//   answer             Answer: ReadForm (a POST's body), UnwrapEnvelope,
//                      QuorvelEntry (the dispatcher), JsonpResponse
//   write              ServeRequest: WriteResponse
//   close              ReadWriteThread: TlsCloseNotify, SSL_free, close

const std::string kSuccessHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// Kept byte for byte (odd spaces, gzip and all) because pages rely on it.
const std::string kPreflightReply =
    "HTTP/1.1 200 OK \r\n"
    "Access-Control-Allow-Private-Network: true \r\n"
    "Access-Control-Allow-Origin: * \r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT \r\n"
    "Access-Control-Allow-Headers: X-Custom-Header \r\n"
    "Content-Type: text/html; charset=utf-8 \r\n"
    "Content-Encoding: gzip \r\n"
    "Content-Length: 0 \r\n"
    "Keep-Alive: timeout=2, max=100 \r\n"
    "Connection: Keep-Alive \r\n"
    "Content-Type: text/plain \r\n"
    "\r\n";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
const std::string kBadRequestBody = "HTTP/1.1 400 Bad Request\r\n\r\nError";

// Kept name for name because pages' browsers rely on it; OpenSSL 3 skips the names it no longer has.
const char kCipherList[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:SRP-DSS-AES-256-CBC-SHA:SRP-RSA-AES-256-CBC-SHA:"
    "DHE-DSS-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:DHE-RSA-CAMELLIA256-SHA:DHE-DSS-CAMELLIA256-SHA:"
    "ECDH-RSA-AES256-GCM-SHA384:ECDH-ECDSA-AES256-GCM-SHA384:ECDH-RSA-AES256-SHA384:ECDH-ECDSA-AES256-SHA384:"
    "ECDH-RSA-AES256-SHA:ECDH-ECDSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:CAMELLIA256-SHA:"
    "PSK-AES256-CBC-SHA:ECDHE-RSA-DES-CBC3-SHA:ECDHE-ECDSA-DES-CBC3-SHA:SRP-DSS-3DES-EDE-CBC-SHA:"
    "SRP-RSA-3DES-EDE-CBC-SHA:EDH-RSA-DES-CBC3-SHA:EDH-DSS-DES-CBC3-SHA:ECDH-RSA-DES-CBC3-SHA:"
    "ECDH-ECDSA-DES-CBC3-SHA:DES-CBC3-SHA:PSK-3DES-EDE-CBC-SHA:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES128-SHA:SRP-DSS-AES-128-CBC-SHA:SRP-RSA-AES-128-CBC-SHA:DHE-DSS-AES128-GCM-SHA256:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-SHA256:DHE-DSS-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-DSS-AES128-SHA:DHE-RSA-SEED-SHA:DHE-DSS-SEED-SHA:DHE-RSA-CAMELLIA128-SHA:DHE-DSS-CAMELLIA128-SHA:"
    "ECDH-RSA-AES128-GCM-SHA256:ECDH-ECDSA-AES128-GCM-SHA256:ECDH-RSA-AES128-SHA256:ECDH-ECDSA-AES128-SHA256:"
    "ECDH-RSA-AES128-SHA:ECDH-ECDSA-AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA:SEED-SHA:"
    "CAMELLIA128-SHA:PSK-AES128-CBC-SHA:ECDHE-RSA-RC4-SHA:ECDHE-ECDSA-RC4-SHA:ECDH-RSA-RC4-SHA:"
    "ECDH-ECDSA-RC4-SHA:RC4-SHA:RC4-MD5:PSK-RC4-SHA:EDH-RSA-DES-CBC-SHA:EDH-DSS-DES-CBC-SHA:DES-CBC-SHA:"
    "EXP-EDH-RSA-DES-CBC-SHA:EXP-EDH-DSS-DES-CBC-SHA:EXP-DES-CBC-SHA:EXP-RC2-CBC-MD5:EXP-RC4-MD5";

namespace {

using namespace std::chrono_literals;

// A stalled peer holds only its own connection, and only this long.
constexpr TlsTimeLimit kHandshakeLimit = 10s;
constexpr TlsTimeLimit kReadLimit = 30s;
constexpr TlsTimeLimit kWriteLimit = 30s;

// The 2 MiB buffers are mapped on their own, outside the allocator's arenas:
// an arena would keep a freed buffer for reuse (and raise its thresholds for
// keeping free memory to the buffer's size), so that after a burst of
// connections the service would stay megabytes above its idle size.
struct BufferFree {
  size_t size = 0;
  void operator()(char* buffer) const { munmap(buffer, size); }
};
using Buffer = std::unique_ptr<char, BufferFree>;

// A zero-filled buffer whose pages stay untouched until data arrives, with
// room for a terminating zero after its size.
Buffer AllocateBuffer(size_t size) {
  void* memory = mmap(nullptr, size + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Buffer();
  return Buffer(static_cast<char*>(memory), BufferFree{size + 1});
}

// The TLS context as the listener sets it up; null when the library cannot
// make one.  A missing or unreadable certificate or key is not detected here:
// handshakes then fail and each connection closes without a reply.
SSL_CTX* CreateServerContext() {
  SSL_CTX* context = SSL_CTX_new(SSLv23_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<char*>(kDefaultPasswordCallbackData));
  // Idle connections keep no TLS buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // A peer that ends its side of the connection without a close notification
  // still gets its answer (the refusal of a body cut short).
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);

  SSL_CTX_use_certificate_chain_file(context, platform::ServerCertificatePath().c_str());
  std::string passphrase = ServerKeyPassphrase();
  ossl::UniquePtr<EVP_PKEY> key(TS_CONF_load_key(platform::ServerKeyPath().c_str(), passphrase.c_str()));
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  SSL_CTX_use_PrivateKey(context, key.get());
  SSL_CTX_check_private_key(context);
  ERR_clear_error();

  // Kept as the service has always seeded; it only adds to OpenSSL's own seeding from the system.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  int seed[100];
  for (int& value : seed) value = std::rand();
  RAND_seed(seed, sizeof seed);

  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(context, kCipherList);
  return context;
}

// Searches the newly read bytes (and the three before them) of the
// zero-terminated request text for the blank line that ends the header block.
class HeaderBlockSearch {
 public:
  bool Complete(const char* buffer, size_t received, size_t count) {
    if (terminated_) return false;
    const size_t start = received - count;
    const void* zero = std::memchr(buffer + start, 0, count);
    const size_t textEnd = zero ? static_cast<size_t>(static_cast<const char*>(zero) - buffer) : received;
    terminated_ = zero != nullptr;
    const size_t from = start >= 3 ? start - 3 : 0;
    return textEnd >= from + 4 && memmem(buffer + from, textEnd - from, "\r\n\r\n", 4) != nullptr;
  }

 private:
  bool terminated_ = false;  // a zero byte ended the text: no blank line can follow
};

// Reads until the header block is complete; false when the peer closed, a
// read failed or the buffer filled without a blank line.
bool ReadHeaderBlock(SSL* ssl, int fd, char* buffer, int& received) {
  HeaderBlockSearch search;
  while (received < kRequestBufferSize) {
    int count = TlsRead(ssl, fd, buffer + received, kRequestBufferSize - received, kReadLimit);
    if (count <= 0) return false;
    received += count;
    if (search.Complete(buffer, static_cast<size_t>(received), static_cast<size_t>(count))) return true;
  }
  return false;
}

// Collects the rest of a POST body into one buffer of the announced size;
// false when the body is cut short, a read fails or more bytes come than
// announced in the read that completes it.
bool CompletePostBody(SSL* ssl, int fd, CHttpRequest& request, std::string& body) {
  body = request.GetPostContent();
  if (request.GetPostStatus()) return true;
  const int remaining = request.GetPostLeftLength();
  if (remaining <= 0) return false;
  size_t received = body.size();
  body.resize(received + static_cast<size_t>(remaining));
  while (received < body.size()) {
    const int count = TlsRead(ssl, fd, body.data() + received, static_cast<int>(body.size() - received), kReadLimit);
    if (count <= 0) return false;
    received += static_cast<size_t>(count);
  }
  return SSL_pending(ssl) == 0;
}

// Reads the body of a POST and parses it as a multipart form; false when the
// body is refused: its Content-Length is not usable or above the limit (then
// none of it is read), or it is incomplete or empty.
bool ReadForm(SSL* ssl, int fd, CHttpRequest& request) {
  std::string body;
  const bool complete = request.HasValidContentLength() && request.GetContentLength() <= kLargestPostBody &&
                        CompletePostBody(ssl, fd, request, body);
  logFile("strPostData：" + std::string(body.c_str()));
  if (!complete || body.empty()) return false;
  request.ParseRequestPost(body);
  return true;
}

// The command that the request's "str" carries in its envelope: every
// command passes the envelope check of CHttpRequest::DecryptStr.
std::string UnwrapEnvelope(CHttpRequest& request) {
  std::string str = request.QueryRequestPara("str");
  // A GET's "str" was percent-decoded with the whole target, checked and
  // replaced by its command when the query was parsed (CHttpRequest::Attach,
  // ParseRequestUrl).
  // Kept because pages rely on it: a GET's "str" that is not JSON
  // ("splice") reaches the dispatcher as it came.
  if (request.GetRequestMethod() == "GET") return str;
  // A form's "str" is percent-encoded; anything but a sound envelope gives an
  // empty command.
  std::string envelope = CHttpUrl().DecodeUrl(str);
  return request.DecryptStr(envelope);
}

// "<callback>(<reply>)" after the success header.
std::string JsonpResponse(CHttpRequest& request, const std::string& reply) {
  return kSuccessHeader + request.QueryRequestPara("jsoncallback") + "(" + reply + ")";
}

// The response to a parsed request: a preflight, a refusal, or the JSONP
// answer of the command the request carries.  A POST's body is read here.
std::string Answer(SSL* ssl, int fd, CHttpRequest& request) {
  const std::string method = request.GetRequestMethod();
  if (method == "OPTIONS") return kPreflightReply;
  if (method == "GET") {
    if (request.QueryRequestPara("jsoncallback").empty()) return kBadRequest;
  } else if (method == "POST") {
    if (!ReadForm(ssl, fd, request)) return kBadRequestBody;
    // A form runs a command only when both "com" and "str" hold something.
    if (request.QueryRequestPara("com").empty() || request.QueryRequestPara("str").empty()) {
      return JsonpResponse(request, "");
    }
  } else {
    return kBadRequest;
  }
  std::string command = UnwrapEnvelope(request);
  std::string reply;
  QuorvelEntry(command, reply, &request);
  return JsonpResponse(request, reply);
}

// A response goes out in pieces of at most 15,000 bytes.
void WriteResponse(SSL* ssl, int fd, const std::string& response) {
  for (size_t offset = 0; offset < response.size(); offset += kLargestSingleWrite) {
    size_t size = std::min(response.size() - offset, static_cast<size_t>(kLargestSingleWrite));
    if (!TlsWrite(ssl, fd, response.data() + offset, static_cast<int>(size), kWriteLimit)) return;
  }
}

// One request after the handshake: read its header block, parse it, answer
// it (reading a POST's body, unwrapping the envelope, dispatching the
// command) and write the response.  A peer that sends no complete header
// block gets no response.
void ServeRequest(SSL* ssl, int fd) {
  Buffer buffer = AllocateBuffer(kRequestBufferSize);
  if (!buffer) return;
  int received = 0;
  const bool headerBlock = ReadHeaderBlock(ssl, fd, buffer.get(), received);
  CHttpRequest request;
  if (headerBlock) request.Attach(buffer.get(), received);
  // The request object keeps copies of everything it uses.
  OPENSSL_cleanse(buffer.get(), static_cast<size_t>(received));
  if (!headerBlock) return;
  WriteResponse(ssl, fd, Answer(ssl, fd, request));
  request.Deattach();
}

}  // namespace

int CHttpsServer::InitHttpServer(int, int port) {
  InitOpensslMultiThread();
  SSL_library_init();
  OPENSSL_add_all_algorithms_noconf();
  SSL_load_error_strings();

  ossl::UniquePtr<SSL_CTX> context(CreateServerContext());
  if (!context) return -2;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -2;
  int on = 1;
  // SO_REUSEADDR as well, so that connections the service closed (TIME_WAIT)
  // never keep another program from the port once the service is gone.
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(listener);
    return -5;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback only: the service signs with the user's key and must not be
  // reachable from the network.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(listener);
    return -3;
  }
  std::printf("建立端口成功:%d\n", port);
  if (listen(listener, kListenBacklog) != 0) {
    close(listener);
    return -4;
  }

  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SSL* ssl = SSL_new(context.get());
      auto* para = ssl ? new ThreadPara{ssl, fd, this} : nullptr;
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
      pthread_t thread;
      if (para == nullptr || SSL_set_fd(ssl, fd) != 1 ||
          pthread_create(&thread, &attributes, ReadWriteThread0, para) != 0) {
        delete para;
        SSL_free(ssl);
        close(fd);
      }
      pthread_attr_destroy(&attributes);
    }
    // A failed accept is retried after the same pause.
    usleep(kPauseAfterHandOffMicroseconds);
  }
}

void* ReadWriteThread0(void* para) {
  // Connections open at this moment.  When the last one ends, the memory
  // the allocator keeps free in its arenas (one per thread it has seen
  // running at once, each left fragmented by a burst of connections) goes
  // back to the system, so that the service returns to its idle size.
  static std::atomic<int> open{0};
  ++open;
  auto* record = static_cast<ThreadPara*>(para);
  ReadWriteThread(*record);
  delete record;
  if (--open == 0) malloc_trim(0);
  return nullptr;
}

int ReadWriteThread(ThreadPara para) {
  SSL* ssl = para.ssl;
  const int fd = para.socket;
  // Loopback has no user boundary: another local user's program is closed
  // before the handshake, without a byte.
  if (PeerIsOwnUser(fd) && MakeNonBlocking(fd) && TlsAccept(ssl, fd, kHandshakeLimit)) {
    ServeRequest(ssl, fd);
    TlsCloseNotify(ssl);
  }
  SSL_free(ssl);
  close(fd);
  return 0;
}
