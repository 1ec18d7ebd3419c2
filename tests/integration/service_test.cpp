// The staged service over real TLS on loopback: framing, refusals, envelope,
// ports and the behaviour of the exchange under slow or stalled peers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/json_text.h"
#include "logfile/logfile.h"
#include "platform/login_items.h"
#include "platform/product_paths.h"
#include "tests/support/run_as_user.h"
#include "tests/support/service_fixture.h"
#include "tests/support/service_process.h"
#include "tests/support/service_requests.h"
#include "tools/client/envelope.h"
#include "tools/client/https_client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ClientHello;
using testing_support::Connect;
using testing_support::Form;
using testing_support::ListeningOn;
using testing_support::PortHolder;
using testing_support::ServiceProcess;
using vasquill_client::BuildEnvelope;
using vasquill_client::GetRequest;
using vasquill_client::PostRequest;
using vasquill_client::TlsConnection;

// The 200 header that opens every JSONP answer in these tests, 77 bytes long; the callback name,
// "(", the reply body and ")" follow it directly, so their lengths add to the response length.
const std::string kHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// The bare 400 sent for a refused request line, with no headers and no body; it is matched whole,
// so any extra byte fails the refusal cases.
const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\n\r\n";
// The 400 sent for a POST whose announced length is refused or whose body never completes; unlike
// kRefusal it carries the body "Error".
const std::string kBodyRefusal = "HTTP/1.1 400 Bad Request\r\n\r\nError";
// Answer to the version command {"pcode":4} in a valid envelope; like every reply here it ends in
// "\n" before the JSONP's closing parenthesis.
const std::string kVersionReply = "{\"ecode\":0,\"message\":\"成功\",\"version\":\"1.0.0.0\"}\n";
// Expected when no command reaches the dispatcher, as with a failed envelope check or a GET
// without str.
const std::string kNoCommandReply = "{\"ecode\":-2,\"message\":\"未定义错误码\"}\n";
// Expected when the command text cannot be parsed as JSON, including brackets nested 5000 deep.
const std::string kNotJsonReply = "{\"ecode\":-913,\"message\":\"传入Json参数错误（缺少functionid和parameters）\"}\n";

// Wraps the client's exchange so a failed TLS connection is recorded as a non-fatal failure naming
// the port; the test goes on and then also fails on the empty response it compares.
std::string Exchange(int port, const std::string& request) {
  std::string response;
  EXPECT_TRUE(vasquill_client::Exchange(port, request, response)) << "no TLS connection to port " << port;
  return response;
}

// Builds only the header block of a multipart POST; the length is passed as text so cases can
// announce negative, non-numeric or oversized values that need not match the body sent after it.
std::string PostHead(const std::string& boundary, const std::string& contentLength) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + contentLength + "\r\n\r\n";
}

using ServiceTest = testing_support::StagedServiceTest;

// What a peer running as `uid` (in a child process) sees after it connects
// and sends a ClientHello: "answered" when bytes come, "closed" when the
// connection ends (or is reset) without a byte, "silent" when nothing
// happens within 5 s.
std::string FirstReplyAs(uid_t uid, int port) {
  // Built before the switch of user, so the child only sends bytes that are already prepared.
  const std::string hello = ClientHello();
  // RunAsUser yields an optional; an empty one means the child could not take the identity, which
  // value_or below reports.
  const auto seen = testing_support::RunAsUser(uid, [&] {
    // The socket belongs to the user who makes it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Loopback at the given port; htons and htonl put the port and address in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVTIMEO bounds the recv below to 5 s; when it expires recv returns -1 with an errno
    // other than ECONNRESET, which is classed as silent.
    const timeval limit{5, 0};
    // Any failing step, including a short send, reports "failed to connect"; MSG_NOSIGNAL keeps a
    // peer that already closed from raising SIGPIPE in the child.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
      return std::string("failed to connect");
    }
    char byte;
    // One byte is enough to tell the outcomes apart: a positive count means the service began its
    // TLS answer.
    const ssize_t got = recv(fd, &byte, 1, 0);
    // A count of 0 is an orderly close and ECONNRESET a reset, both "closed"; errno is consulted
    // only when got is -1, so a timeout ends as "silent".
    return std::string(got > 0 ? "answered" : got == 0 || errno == ECONNRESET ? "closed" : "silent");
  });
  return seen.value_or("failed to become the user");
}

// Loopback has no user boundary: only the service's own user is answered.
// The test runs as root, which takes the peers' identities; its service runs
// as the test user.
TEST(ServicePeers, AnotherUsersConnectionIsClosedWithoutAByte) {
  // Root is needed so RunAsUser can take uid 0, the test user and nobody in turn.
  ASSERT_EQ(geteuid(), 0u) << "the peers take other users' identities";
  const auto user = testing_support::FindTestUser();
  ASSERT_TRUE(user) << "no test user (ctest's test \"test_user\" makes it)";
  ServiceProcess service(0, user->uid);
  // WaitForPort gives 0 when the service reports no port; the service's output is then shown.
  const int port = service.WaitForPort();
  ASSERT_NE(port, 0) << service.Output();
  // Each peer identity with the outcome FirstReplyAs must report; root is closed like any other
  // user that is not the service's own.
  const struct {
    const char* name;
    uid_t uid;
    const char* seen;
  } cases[] = {
      {"the service's own user", user->uid, "answered"},
      {"root", 0, "closed"},
      {"nobody", testing_support::kNobody, "closed"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(FirstReplyAs(test.uid, port), test.seen) << test.name;
  }
  // A full exchange as the service's user shows the refused peers did not disturb it: the answer
  // must still match byte for byte.
  const auto answer = testing_support::RunAsUser(user->uid, [&] {
    std::string response;
    vasquill_client::Exchange(port, GetRequest("cb", BuildEnvelope("{\"pcode\":4}")), response);
    return response;
  });
  EXPECT_EQ(answer, kHeader + "cb(" + kVersionReply + ")");
}

// OPTIONS gets one fixed reply whatever its path, query or headers; its 364 bytes include a space
// before each CRLF and a second Content-Type, all matched exactly.
TEST_F(ServiceTest, PreflightIsTheFixedReplyAndTheConnectionCloses) {
  const std::string response =
      Exchange(port_, "OPTIONS /any/path?x=1 HTTP/1.1\r\nOrigin: https://bank.example\r\n"
                      "Access-Control-Request-Method: GET\r\n\r\n");
  // The size is checked on its own so a length mismatch shows plainly even when the long string's
  // difference is hard to read.
  EXPECT_EQ(response.size(), 364u);
  EXPECT_EQ(response,
            "HTTP/1.1 200 OK \r\nAccess-Control-Allow-Private-Network: true \r\nAccess-Control-Allow-Origin: * \r\n"
            "Access-Control-Allow-Methods: GET, POST, PUT \r\nAccess-Control-Allow-Headers: X-Custom-Header \r\n"
            "Content-Type: text/html; charset=utf-8 \r\nContent-Encoding: gzip \r\nContent-Length: 0 \r\n"
            "Keep-Alive: timeout=2, max=100 \r\nConnection: Keep-Alive \r\nContent-Type: text/plain \r\n\r\n");
}

// The smallest complete round trip: the version command in a valid envelope under callback "cb".
TEST_F(ServiceTest, GetAnswersJsonpByteForByte) {
  const std::string response = Exchange(port_, GetRequest("cb", BuildEnvelope("{\"pcode\":4}")));
  EXPECT_EQ(kHeader.size(), 77u);
  EXPECT_EQ(response, kHeader + "cb(" + kVersionReply + ")");
}

TEST_F(ServiceTest, RefusalsOfMethodsAndMissingCallbacks) {
  // EncodeQueryValue lets the envelope sit in a query string, so each request below differs from a
  // valid GET only in what its name says.
  const std::string envelope = vasquill_client::EncodeQueryValue(BuildEnvelope("{\"pcode\":4}"));
  // Each request must get kRefusal exactly: a missing or empty callback, PUT and HEAD, a method in
  // lower case, and a request line without spaces.
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"GET without jsoncallback", "GET /?str=" + envelope + " HTTP/1.1\r\n\r\n"},
      {"GET with an empty jsoncallback", "GET /?jsoncallback=&str=" + envelope + " HTTP/1.1\r\n\r\n"},
      {"PUT", "PUT /?jsoncallback=cb&str=" + envelope + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n"},
      {"lower-case get", "get /?jsoncallback=cb HTTP/1.1\r\n\r\n"},
      {"request line without spaces", "GARBAGE\r\n\r\n"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Exchange(port_, test.request), kRefusal) << test.name;
  }
}

TEST_F(ServiceTest, FailedEnvelopeStillGetsJsonpFraming) {
  // A check block made for another rankey.
  Json::Value forged;
  // Two envelopes for one command under different 24-byte rankeys; moving "datab" from the second
  // into the first leaves a check block that does not match its rankey.
  ASSERT_TRUE(ParseStrictJson(BuildEnvelope("{\"pcode\":4}", "first-rankey-of-24-bytes"), forged));
  Json::Value other;
  ASSERT_TRUE(ParseStrictJson(BuildEnvelope("{\"pcode\":4}", "other-rankey-of-24-bytes"), other));
  forged["datab"] = other["datab"];
  // Every malformed envelope still gets the 200 header and the callback wrapper; only the body
  // shows that no command ran.
  const struct {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"check block of another rankey", WriteCompactJson(forged)},
      {"JSON without the members", "{\"pcode\":4}"},
      {"short rankey", BuildEnvelope("{\"pcode\":4}", "sixteen-bytes-16")},
      {"array root", "[\"a\",\"b\"]"},
      {"members that are not strings", "{\"rankey\":1,\"datab\":2,\"datac\":3}"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Exchange(port_, GetRequest("cb", test.envelope)), kHeader + "cb(" + kNoCommandReply + ")") << test.name;
  }
}

TEST_F(ServiceTest, TextThatIsNotJsonReachesTheDispatcherUnwrapped) {
  // Unlike "hello" in StrWithoutAnEnvelopeByMethod, which gets kNotJsonReply, the text "splice" is
  // answered with a success body.
  EXPECT_EQ(Exchange(port_, "GET /?jsoncallback=f&str=splice HTTP/1.1\r\n\r\n"),
            kHeader + "f({\"ecode\":0,\"message\":\"成功\"}\n)");
}

TEST_F(ServiceTest, DeeplyNestedCommandIsAParseFailure) {
  // 10000 bytes of brackets, sent once inside an envelope and once bare; both must give
  // kNotJsonReply, and the service must still run and answer the version command afterwards.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(Exchange(port_, GetRequest("cb", BuildEnvelope(deep))), kHeader + "cb(" + kNotJsonReply + ")");
  EXPECT_EQ(Exchange(port_, GetRequest("cb", deep)), kHeader + "cb(" + kNotJsonReply + ")");
  EXPECT_TRUE(service_->Running());
  EXPECT_EQ(Exchange(port_, GetRequest("cb", BuildEnvelope("{\"pcode\":4}"))), kHeader + "cb(" + kVersionReply + ")");
}

TEST_F(ServiceTest, MultipartPostWithAndWithoutCom) {
  // The reply to pcode 5 follows the errcode the command carries: -901 here and -902 in
  // ManyRequestsInParallel give different messages.
  const std::string envelope = BuildEnvelope("{\"errcode\":-901,\"pcode\":5}");
  EXPECT_EQ(Exchange(port_, PostRequest("cb", envelope)),
            kHeader + "cb({\"ecode\":0,\"errormessage\":\"组件库不存在\"}\n)");
  // The same envelope with PostRequest's third argument empty is answered with an empty callback
  // body, "cb()".
  EXPECT_EQ(Exchange(port_, PostRequest("cb", envelope, "")), kHeader + "cb()");

  // A urlencoded body is not read as a form: even its jsoncallback is ignored, so the answer is an
  // empty body wrapped as "()".
  const std::string urlEncoded = "jsoncallback=cb&str=x&com=1";
  EXPECT_EQ(Exchange(port_, "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(urlEncoded.size()) + "\r\n\r\n" + urlEncoded),
            kHeader + "()");
}

// What reaches the dispatcher when "str" holds no envelope, by method: a
// query's text that is not JSON goes on as it came and an empty one runs as
// an empty command, while a form checks every "str" and runs nothing without one.
TEST_F(ServiceTest, StrWithoutAnEnvelopeByMethod) {
  const struct {
    const char* name;
    std::string request;
    std::string response;
  } cases[] = {
      {"GET without str", "GET /?jsoncallback=cb HTTP/1.1\r\n\r\n", kHeader + "cb(" + kNoCommandReply + ")"},
      {"GET with a str that is not JSON", "GET /?jsoncallback=cb&str=hello HTTP/1.1\r\n\r\n",
       kHeader + "cb(" + kNotJsonReply + ")"},
      {"form with an empty str", PostRequest("cb", ""), kHeader + "cb()"},
      {"form with splice", PostRequest("cb", "splice"), kHeader + "cb(" + kNoCommandReply + ")"},
      {"form with a bare command", PostRequest("cb", "{\"pcode\":4}"), kHeader + "cb(" + kNoCommandReply + ")"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Exchange(port_, test.request), test.response) << test.name;
  }
}

TEST_F(ServiceTest, PostBodyRefusals) {
  const std::string boundary = "XyZ";
  // The form is well formed, so each refusal below comes from the announced length alone, or from
  // its absence.
  const std::string body = Form(boundary, {{"jsoncallback", "cb"}, {"str", "s"}, {"com", "1"}, {"a", "1"}, {"b", "2"}});
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"empty body", PostHead(boundary, "0")},
      {"negative length", PostHead(boundary, "-5") + body},
      {"length with letters", PostHead(boundary, "12ab") + body},
      {"length beyond an int", PostHead(boundary, "4294967396") + body},
      {"length above the 32 MiB limit", PostHead(boundary, "33554433") + body},
      {"no length at all", "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n" + body},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Exchange(port_, test.request), kBodyRefusal) << test.name;
  }
}

TEST_F(ServiceTest, PostBodyOfTheLargestLengthIsAnswered) {
  // 32 MiB, 33554432 bytes, is the largest length accepted; one byte more is refused in
  // PostBodyRefusals.
  constexpr size_t kLargest = 32 * 1024 * 1024;
  const std::string boundary = "b0undary";
  const std::string envelope = vasquill_client::EncodeQueryValue(BuildEnvelope("{\"pcode\":4}"));
  const auto form = [&](size_t filler) {
    return Form(boundary, {{"jsoncallback", "cb"}, {"str", envelope}, {"com", "1"}, {"x", std::string(filler, 'f')},
                           {"y", "2"}});
  };
  // form(0) measures the form with an empty filler, so padding field x by the difference makes the
  // body exactly kLargest bytes; the ASSERT confirms the filler's length adds no other bytes.
  const std::string body = form(kLargest - form(0).size());
  ASSERT_EQ(body.size(), kLargest);
  EXPECT_EQ(Exchange(port_, PostHead(boundary, std::to_string(body.size())) + body), kHeader + "cb(" + kVersionReply + ")");
}

TEST_F(ServiceTest, PostBodyInTwoReads) {
  const std::string boundary = "b0undary";
  const std::string command = BuildEnvelope("{\"pcode\":4}");
  const std::string body = Form(boundary, {{"jsoncallback", "cb"},
                                           {"str", vasquill_client::EncodeQueryValue(command)},
                                           {"com", "1"},
                                           {"x", "1"},
                                           {"y", "2"}});
  // Six tenths of the body go first, e.g. a 500-byte body splits at 300, so the header block and
  // part of the body share a read and the rest comes 200 ms later.
  const size_t firstPart = body.size() * 6 / 10;

  // The rest arrives later: answered as usual.
  auto connection = Connect(port_);
  ASSERT_TRUE(connection);
  connection->Send(PostHead(boundary, std::to_string(body.size())) + body.substr(0, firstPart));
  std::this_thread::sleep_for(200ms);
  connection->Send(body.substr(firstPart));
  EXPECT_EQ(connection->ReadToEnd(), kHeader + "cb(" + kVersionReply + ")");

  // Ten bytes more than announced in the later read: refused.
  connection = Connect(port_);
  ASSERT_TRUE(connection);
  connection->Send(PostHead(boundary, std::to_string(body.size())) + body.substr(0, firstPart));
  std::this_thread::sleep_for(200ms);
  // Ten bytes beyond the announced length in the second read make the whole request refused, not
  // cut short.
  connection->Send(body.substr(firstPart) + "0123456789");
  EXPECT_EQ(connection->ReadToEnd(), kBodyRefusal);

  // The peer ends its side before the body is complete, with or without a
  // close notification: refused.
  for (bool notify : {true, false}) {
    connection = Connect(port_);
    ASSERT_TRUE(connection);
    connection->Send(PostHead(boundary, std::to_string(body.size())) + body.substr(0, firstPart));
    std::this_thread::sleep_for(200ms);
    if (notify) {
      SSL_shutdown(connection->Session());
    } else {
      shutdown(connection->Socket(), SHUT_WR);
    }
    EXPECT_EQ(connection->ReadToEnd(), kBodyRefusal) << (notify ? "close notification" : "plain end of stream");
  }
}

TEST_F(ServiceTest, HeaderBlockInSmallReads) {
  const std::string request = GetRequest("cb", BuildEnvelope("{\"pcode\":4}"));
  const std::string expected = kHeader + "cb(" + kVersionReply + ")";

  // First read of one byte, then the rest.
  auto connection = Connect(port_);
  ASSERT_TRUE(connection);
  // One byte and then the rest 100 ms later: the service must keep reading until the blank line
  // rather than take its first read as the whole header.
  connection->Send(request.substr(0, 1));
  std::this_thread::sleep_for(100ms);
  connection->Send(request.substr(1));
  EXPECT_EQ(connection->ReadToEnd(), expected);

  // The blank line completed by a read of one byte is noticed at once.
  connection = Connect(port_);
  ASSERT_TRUE(connection);
  connection->Send(request.substr(0, request.size() - 1));
  std::this_thread::sleep_for(100ms);
  // The clock starts once the first part is delivered, so it measures only how soon the last byte,
  // which completes the blank line, leads to the answer.
  const auto start = std::chrono::steady_clock::now();
  connection->Send(request.substr(request.size() - 1));
  EXPECT_EQ(connection->ReadToEnd(), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ServiceTest, OnlyTheFirstOfPipelinedRequestsIsAnswered) {
  const std::string request = GetRequest("cb", BuildEnvelope("{\"pcode\":4}"));
  // Two identical requests in one write get exactly one answer before the connection ends.
  EXPECT_EQ(Exchange(port_, request + request), kHeader + "cb(" + kVersionReply + ")");
}

TEST_F(ServiceTest, LongResponsesGoOutInPiecesOf15000Bytes) {
  // The callback name is echoed, so its length sets the response's length.
  const std::string fixed = kHeader + "(" + kVersionReply + ")";
  const struct {
    size_t total;
    std::vector<size_t> pieces;
  } cases[] = {
      {15000, {15000}},
      {15001, {15000, 1}},
      {30000, {15000, 15000}},
      {31234, {15000, 15000, 1234}},
  };
  for (const auto& test : cases) {
    const std::string callback(test.total - fixed.size(), 'c');
    auto connection = Connect(port_);
    ASSERT_TRUE(connection);
    connection->Send(GetRequest(callback, BuildEnvelope("{\"pcode\":4}")));
    // Each TLS record read comes from one write of the service.
    std::vector<size_t> pieces;
    std::string response;
    char piece[32768];
    // The buffer is larger than a 15000-byte piece, so no piece is split across reads; the loop
    // ends when SSL_read reports the close or an error.
    for (int count; (count = SSL_read(connection->Session(), piece, sizeof piece)) > 0;) {
      pieces.push_back(static_cast<size_t>(count));
      response.append(piece, static_cast<size_t>(count));
    }
    EXPECT_EQ(response, kHeader + callback + "(" + kVersionReply + ")") << test.total;
    // For 31234 the pieces are 15000, 15000 and 1234: full pieces first and the remainder last.
    EXPECT_EQ(pieces, test.pieces) << test.total;
  }
}

TEST_F(ServiceTest, HeaderBlockWithoutBlankLineIsClosedWithoutReply) {
  auto connection = Connect(port_);
  ASSERT_TRUE(connection);
  // Two MiB of header with no blank line; the service must end the connection without sending a
  // byte and keep running.
  connection->Send("GET /?jsoncallback=cb HTTP/1.1\r\nX-Filler: " + std::string(2 * 1024 * 1024, 'a'));
  EXPECT_EQ(connection->ReadToEnd(), "");
  EXPECT_TRUE(service_->Running());
}

// Once the service has answered and closed, the client's writes fail; the
// SIGPIPE they raise does not end the client.
TEST_F(ServiceTest, ClientWritesAfterTheCloseFailWithoutEndingTheClient) {
  auto connection = Connect(port_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // OPTIONS gets its fixed reply, after which the service closes as in the preflight test.
  EXPECT_NE(connection->ReadToEnd(), "");
  bool failed = false;
  // Up to 20 writes of 64 KiB, since the first ones can still land in socket buffers before a
  // write reports the closed connection.
  for (int i = 0; i < 20 && !failed; ++i) failed = !connection->Send(std::string(65536, 'x'));
  EXPECT_TRUE(failed);
}

TEST_F(ServiceTest, StalledPeersDoNotHoldUpOthers) {
  // One peer that never starts its handshake, one that never sends a request.
  int silent = vasquill_client::ConnectLoopback(port_, 5s);
  ASSERT_GE(silent, 0);
  auto idle = Connect(port_);
  ASSERT_TRUE(idle);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(port_, GetRequest("cb", BuildEnvelope("{\"pcode\":4}"))), kHeader + "cb(" + kVersionReply + ")");
    // Each of three exchanges must finish within 1 s while both stalled peers stay open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  close(silent);
}

TEST_F(ServiceTest, StalledHandshakeIsClosedAfterItsTimeLimit) {
  // A raw socket that never starts the handshake; recv returning 0 means the service closed it in
  // order.
  int silent = vasquill_client::ConnectLoopback(port_, 20s);
  ASSERT_GE(silent, 0);
  const auto start = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, 0), 0);  // the service closed it
  const auto waited = std::chrono::steady_clock::now() - start;
  // The window of 8 to 13 s brackets the service's handshake limit with room for scheduling; a
  // close outside it fails.
  EXPECT_GT(waited, 8s);
  EXPECT_LT(waited, 13s);
  close(silent);
}

// Cases that run many connections at once; their suite name marks them for
// the ThreadSanitizer run of scripts/test (see tests/integration/CMakeLists.txt).
class ServiceConcurrency : public ServiceTest {};

TEST_F(ServiceConcurrency, ManyRequestsInParallel) {
  // Odd clients send the version command and even ones pcode 5 with errcode -902; clients whose
  // index divides by 3 use POST, so all four pairings of command and method occur (0, 1, 2 and 3).
  constexpr int kClients = 24;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread takes its index by value and only the atomic counter by reference; the callback
    // "cb" plus the index ties each answer to its own request.
    clients.emplace_back([&answered, i] {
      const std::string callback = "cb" + std::to_string(i);
      const std::string command = i % 2 ? "{\"pcode\":4}" : "{\"errcode\":-902,\"pcode\":5}";
      const std::string expected = i % 2 ? kVersionReply : "{\"ecode\":0,\"errormessage\":\"加载组件库失败\"}\n";
      std::string response;
      const std::string request = i % 3 ? GetRequest(callback, BuildEnvelope(command))
                                        : PostRequest(callback, BuildEnvelope(command));
      if (vasquill_client::Exchange(port_, request, response) && response == kHeader + callback + "(" + expected + ")") {
        ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  // Every client must get its exact answer; a failed connection counts as not answered.
  EXPECT_EQ(answered.load(), kClients);
}

TEST_F(ServiceTest, PostBodyIsLoggedWhileTheLogIsOn) {
  // The service appends only to a log file that already exists.
  std::filesystem::create_directories(LogDirectory());
  // Truncated to empty so only this test's lines are searched.
  std::ofstream(LogFilePath(), std::ios::trunc) << "";
  // pcode 7 carries the Log switch; while it is on, the pcode 8 reply reports "Log":true.
  const std::string on = BuildEnvelope("{\"Log\":true,\"pcode\":7}");
  const std::string off = BuildEnvelope("{\"Log\":false,\"pcode\":7}");
  EXPECT_EQ(Exchange(port_, GetRequest("cb", on)), kHeader + "cb({\"ecode\":0,\"message\":\"成功\"}\n)");
  const std::string post = PostRequest("cb", BuildEnvelope("{\"pcode\":8}"));
  EXPECT_EQ(Exchange(port_, post), kHeader + "cb({\"Log\":true,\"ecode\":0,\"message\":\"成功\"}\n)");
  // The log is switched off again before the file is read and removed; this reply is not checked.
  Exchange(port_, GetRequest("cb", off));

  std::ifstream log(LogFilePath());
  std::string contents((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // The body is all that follows the blank line ending the header block, and it must appear whole
  // after the "]strPostData：" marker, ending its line.
  const std::string body = post.substr(post.find("\r\n\r\n") + 4);
  EXPECT_NE(contents.find("]strPostData：" + body + "\n"), std::string::npos) << contents;
  std::filesystem::remove(LogFilePath());
}

// Ports and start-up, each with a service of its own.

TEST(ServicePorts, FallsBackWhenThePortIsHeld) {
  // Holds 5110, the first port the service tries; Held is false when another program already has
  // it.
  PortHolder holder(5110);
  ASSERT_TRUE(holder.Held()) << "port 5110 is busy on this machine";
  ServiceProcess service;
  const int port = service.WaitForPort();
  // With 5110 taken the service moves on to 5111 and answers there.
  EXPECT_EQ(port, 5111);
  std::string response;
  ASSERT_TRUE(vasquill_client::Exchange(port, GetRequest("cb", BuildEnvelope("{\"pcode\":4}")), response));
  EXPECT_EQ(response, kHeader + "cb(" + kVersionReply + ")");
}

// While other programs hold every port the service keeps trying them all,
// every 10 seconds, and serves the first that becomes free.
TEST(ServicePorts, AllPortsHeldAtStartThenOneFreed) {
  std::vector<std::unique_ptr<PortHolder>> holders;
  // Holding 5110 through 5114 leaves the service no port at start.
  for (int port = 5110; port <= 5114; ++port) {
    holders.push_back(std::make_unique<PortHolder>(port));
    ASSERT_TRUE(holders.back()->Held()) << "port " << port << " is busy on this machine";
  }
  ServiceProcess service;
  // No port within 3 s, yet the process must keep running.
  EXPECT_EQ(service.WaitForPort(3s), 0);
  EXPECT_TRUE(service.Running());
  // Only 5112 is released, so the service must find it on a later attempt; 30 s covers its
  // 10-second interval.
  holders[2].reset();  // 5112
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_EQ(service.WaitForPort(30s), 5112) << service.Output();
  std::string response;
  bool answered = false;
  // Polls every 200 ms for up to 30 s, since the port can be reported before the service answers
  // on it.
  while (!answered && std::chrono::steady_clock::now() - freed < 30s) {
    answered = vasquill_client::Exchange(5112, GetRequest("cb", BuildEnvelope("{\"pcode\":4}")), response) &&
               response == kHeader + "cb(" + kVersionReply + ")";
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered) << "not answered on 5112 within 30 s of its release";
}

TEST(ServicePorts, FailedAcceptsAreRetried) {
  // With few descriptors, accept fails while stalled peers hold them all.
  ServiceProcess service(24);
  const int port = service.WaitForPort();
  ASSERT_NE(port, 0) << service.Output();
  std::vector<int> stalled;
  // 36 attempts, more than the 24 given to the service, so some accepts fail for want of a
  // descriptor; sockets that do not connect within 300 ms are skipped.
  for (int i = 0; i < 36; ++i) {
    int fd = vasquill_client::ConnectLoopback(port, 300ms);
    if (fd >= 0) stalled.push_back(fd);
  }
  // The peers are held for a second so the service meets failing accepts, then all are released.
  std::this_thread::sleep_for(1s);
  for (int fd : stalled) close(fd);
  EXPECT_TRUE(service.Running());
  std::string response;
  bool answered = false;
  // Up to 20 tries 500 ms apart, about 10 s, for the service to accept again once descriptors are
  // free.
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    answered = vasquill_client::Exchange(port, GetRequest("cb", BuildEnvelope("{\"pcode\":4}")), response) &&
               response == kHeader + "cb(" + kVersionReply + ")";
    if (!answered) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(answered);
}

TEST(ServiceStart, RegistersItsLoginItem) {
  const std::string entry = platform::AutostartDirectory() + "/Vasquill.desktop";
  // The entry is removed first so its presence afterwards shows this start wrote it.
  std::filesystem::remove(entry);
  ServiceProcess service;
  ASSERT_NE(service.WaitForPort(), 0);
  std::ifstream in(entry);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The Exec line must hold the service executable's path in double quotes.
  EXPECT_NE(contents.find("Exec=\"" + testing_support::ServiceExecutable() + "\"\n"), std::string::npos) << contents;
}

}  // namespace
