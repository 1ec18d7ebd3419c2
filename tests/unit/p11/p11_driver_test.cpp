// The PKCS#11 driver, loaded the way the adapter loads it and called through
// the adapter's own typedefs, on SoftHSM2 tokens made for the test
// (tests/support/make_p11_tokens.sh) and found through p11-kit's proxy
// module.  The PIN is asked through the software UKey's test askpass program.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/driver_interface.h"
#include "base64/base64.h"
#include "softkey/errors.h"
#include "tests/support/ukey_ca.h"

namespace {

using namespace ukey_driver;
using namespace softkey;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The driver's functions, bound by name as the adapter binds them.
struct Driver {
  void* handle = nullptr;
  template <typename Fn>
  Fn Bind(const char* name) const {
    auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }
};

class P11DriverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/p11-driver-test-XXXXXX";
    work_ = mkdtemp(pattern);
    ASSERT_EQ(std::system(("'" P11_MAKE_TOKENS "' '" + work_ + "'").c_str()), 0);
    setenv("SOFTHSM2_CONF", (work_ + "/softhsm2.conf").c_str(), 1);
    setenv("VASQUILL_SOFTKEY_ASKPASS", P11_ASKPASS, 1);
    std::filesystem::create_directories(work_ + "/answers");
    setenv("SOFTKEY_TEST_ANSWERS", (work_ + "/answers").c_str(), 1);
    driver_.handle = dlopen(P11_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver_.handle, nullptr) << dlerror();
    ASSERT_EQ(driver_.Bind<InitializeFn>("Initialize")(), kOk);
    // Serials by label.
    for (const std::string& serial : Split(Text(driver_.Bind<GetPrintNumberFn>("GetPrintNumber")))) {
      std::string label = Text([&](char* out, int32_t* len) {
        return driver_.Bind<GetLabelFn>("GetLabel")(serial.c_str(), out, len);
      });
      serials_[label] = serial;
    }
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(work_); }

  void SetUp() override {
    std::filesystem::remove_all(Answers());
    std::filesystem::create_directories(Answers());
    Answer("current", "123456");
  }

  static std::string Answers() { return work_ + "/answers"; }
  static void Answer(const std::string& kind, const std::string& text) {
    std::ofstream(Answers() + "/" + kind) << text;
  }
  static std::string Serial(const std::string& label) { return serials_.at(label); }
  static std::string Certificate(const std::string& name) { return ReadFile(work_ + "/" + name + ".der"); }

  // A text-out call with a 10240-byte buffer; its text, the code expected 0.
  template <typename Call>
  static std::string Text(Call call) {
    std::vector<char> out(kTextBufferSize, '\0');
    int32_t len = kTextBufferSize;
    EXPECT_EQ(call(out.data(), &len), kOk);
    return out.data();
  }
  static std::string Text(GetPrintNumberFn fn) { return Text([&](char* o, int32_t* l) { return fn(o, l); }); }
  static std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> items;
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      items.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return items;
  }

  // Sign with a signing-sized buffer: code and output.
  static std::pair<int32_t, std::string> SignText(const std::string& serial, int32_t hash, const char* data,
                                                  const char* warning, int32_t size = 1048576) {
    std::vector<char> out(size, '\0');
    int32_t len = size;
    int32_t code = driver_.Bind<SignFn>("Sign")(serial.c_str(), hash, 0, data, warning, out.data(), &len);
    return {code, out.data()};
  }

  // WaitForKeyEvent's answer, on a thread of its own.
  struct Waited {
    int32_t code = -1;
    int32_t event = -900;
    std::string serial;
  };
  static std::future<Waited> WaitAsync() {
    return std::async(std::launch::async, [] {
      Waited waited;
      std::vector<char> out(64, '\0');
      int32_t len = 64;
      waited.code = driver_.Bind<WaitForKeyEventFn>("WaitForKeyEvent")(&waited.event, out.data(), &len);
      waited.serial = out.data();
      return waited;
    });
  }
  // The wait's answer within 10 seconds; a wait still pending then is
  // stopped (and answers kDetectionStopped).
  static Waited Reported(std::future<Waited>& waiting) {
    if (waiting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      driver_.Bind<StopDetectUKeyFn>("StopDetectUKey")();
    }
    return waiting.get();
  }

  static bool Verifies(const std::string& certDer, const std::string& data, const std::string& signature) {
    return ukey_testing::VerifySha256Signature(Base64::encode64(certDer), data, signature);
  }

  static int32_t GenerateRequest(const std::string& serial, const char* info, char* out, int32_t* len) {
    return driver_.Bind<GenerateCertRequestFn>("GenerateCertRequest")(serial.c_str(), info, out, len);
  }
  static int32_t Import(const std::string& serial, const char* certificate) {
    return driver_.Bind<ImportX509CertFn>("ImportX509Cert")(serial.c_str(), certificate);
  }
  static int32_t Delete(const std::string& serial, int32_t certType) {
    return driver_.Bind<DelCertAndTempKeyFn>("DelCertAndTempKey")(serial.c_str(), certType, 1);
  }

  static inline std::string work_;
  static inline Driver driver_;
  static inline std::map<std::string, std::string> serials_;
};

TEST_F(P11DriverTest, ListsThePresentTokensByTrimmedSerialWithTheirLabels) {
  ASSERT_EQ(serials_.size(), 3u);
  for (const auto& [label, serial] : serials_) {
    EXPECT_TRUE(label == "ectoken" || label == "rsatoken" || label == "enroltoken") << label;
    EXPECT_FALSE(serial.empty());
    EXPECT_EQ(serial.find(' '), std::string::npos) << serial;
  }
  auto getLabel = driver_.Bind<GetLabelFn>("GetLabel");
  const struct {
    const char* serial;
    int32_t code;
  } refusals[] = {{"", kInvalidSerial}, {"0123456789abcdef0", kInvalidSerial}, {"0000000000000000", kKeyNotFound}};
  for (const auto& row : refusals) {
    char out[64] = {};
    int32_t len = sizeof out;
    EXPECT_EQ(getLabel(row.serial, out, &len), row.code) << row.serial;
  }
  int32_t len = 64;
  EXPECT_EQ(getLabel(nullptr, std::vector<char>(64).data(), &len), kInvalidArgument);
}

TEST_F(P11DriverTest, CertificatesOfKeysByTheirKeyUsage) {
  auto getCert = driver_.Bind<GetCertFn>("GetCert");
  auto getDn = driver_.Bind<GetCertDNFn>("GetCertDN");
  const struct {
    const char* token;
    int32_t certType;
    const char* certificate;  // nullptr: none of that type
    const char* subject;
  } rows[] = {
      {"ectoken", 1, "ec-sign", "CN=Alice,O=Example Bank"},
      {"ectoken", 2, "ec-encrypt", "CN=Alice encryption"},
      {"rsatoken", 1, "rsa-sign", "CN=Bob"},  // no key usage: signing
      {"rsatoken", 2, nullptr, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.token) + " " + std::to_string(row.certType));
    std::string serial = Serial(row.token);
    std::vector<char> out(kTextBufferSize, '\0');
    int32_t len = kTextBufferSize;
    if (row.certificate == nullptr) {
      EXPECT_EQ(getCert(serial.c_str(), row.certType, 1, out.data(), &len), kNoCert);
      continue;
    }
    ASSERT_EQ(getCert(serial.c_str(), row.certType, 1, out.data(), &len), kOk);
    EXPECT_EQ(Base64::decode64(out.data()), Certificate(row.certificate));
    EXPECT_EQ(Text([&](char* o, int32_t* l) { return getDn(serial.c_str(), row.certType, 1, o, l); }), row.subject);
  }
  std::vector<char> out(kTextBufferSize, '\0');
  int32_t len = kTextBufferSize;
  EXPECT_EQ(getCert(Serial("ectoken").c_str(), 3, 1, out.data(), &len), kInvalidArgument);
}

TEST_F(P11DriverTest, CertInfoListsTheCertificatesOfKeysOnly) {
  auto getInfo = driver_.Bind<GetCertInfoFn>("GetCertInfo");
  const struct {
    const char* token;
    int32_t info;
    std::vector<std::string> subjects;
  } rows[] = {
      {"ectoken", 3, {"CN=Alice,O=Example Bank", "CN=Alice encryption"}},
      {"rsatoken", 1, {"CN=Bob"}},
  };
  for (const auto& row : rows) {
    int32_t info = -1;
    std::string text = Text([&](char* o, int32_t* l) { return getInfo(Serial(row.token).c_str(), &info, o, l); });
    EXPECT_EQ(info, row.info) << row.token;
    EXPECT_NE(text.find("\"serial\":\"" + Serial(row.token) + "\""), std::string::npos) << text;
    for (const std::string& subject : row.subjects) {
      EXPECT_NE(text.find("\"subject\":\"" + subject + "\""), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Orphan"), std::string::npos) << text;  // a certificate without a key
  }
}

TEST_F(P11DriverTest, SignVerifiesWithTheCertificateForEcAndRsa) {
  const struct {
    const char* token;
    const char* certificate;
  } rows[] = {{"ectoken", "ec-sign"}, {"rsatoken", "rsa-sign"}};
  const std::string data = "\xE8\xBD\xAC\xE8\xB4\xA6 100.00 \xE5\x85\x83 to Bob";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.token);
    auto [code, signature] = SignText(Serial(row.token), 2, data.c_str(), "Pay Bob");
    ASSERT_EQ(code, kOk);
    EXPECT_TRUE(Verifies(Certificate(row.certificate), data, signature));
    EXPECT_FALSE(Verifies(Certificate(row.certificate), data + " ", signature));
    // The PIN prompt shows the token, what is signed and the page's words.
    std::string prompt = ReadFile(Answers() + "/prompt");
    for (const std::string& shown : {Serial(row.token), data, std::string("Pay Bob")}) {
      EXPECT_NE(prompt.find(shown), std::string::npos) << prompt;
    }
    EXPECT_EQ(ReadFile(Answers() + "/calls"), "current " + Serial(row.token) + "\n");
    std::filesystem::remove(Answers() + "/calls");
  }
}

TEST_F(P11DriverTest, SignRefusesBeforeAskingThePin) {
  const std::string serial = Serial("ectoken");
  for (int32_t hash : {1, 0, 3, -1}) EXPECT_EQ(SignText(serial, hash, "x", "").first, kHashTypeUnsupported) << hash;
  EXPECT_EQ(SignText(serial, 2, nullptr, "").first, kInvalidArgument);
  std::vector<char> out(684, 'x');
  int32_t len = 684;
  EXPECT_EQ(driver_.Bind<SignFn>("Sign")(serial.c_str(), 2, 0, "x", "", out.data(), &len), kBufferTooSmall);
  EXPECT_EQ(len, 685);
  EXPECT_EQ(out[0], '\0');
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

TEST_F(P11DriverTest, AWrongOrCancelledPinSignsNothing) {
  const std::string serial = Serial("rsatoken");
  Answer("current", "654321");
  EXPECT_EQ(SignText(serial, 2, "x", ""), std::make_pair(static_cast<int32_t>(kPinIncorrect), std::string()));
  Answer("exit", "1");
  EXPECT_EQ(SignText(serial, 2, "x", ""), std::make_pair(static_cast<int32_t>(kPinCancelled), std::string()));
  std::filesystem::remove(Answers() + "/exit");
  Answer("current", "123456");
  EXPECT_EQ(SignText(serial, 2, "x", "").first, kOk);
  std::string pinInfo = Text([&](char* o, int32_t* l) {
    return driver_.Bind<GetPinInfoFn>("GetPinInfo")(serial.c_str(), o, l);
  });
  EXPECT_EQ(pinInfo.rfind("{\"locked\":false,", 0), 0u) << pinInfo;
  EXPECT_NE(pinInfo.find("\"pinPad\":false}"), std::string::npos) << pinInfo;
}

// SignHash, Batch_Sign and AsymDec take their data as the software UKey's
// do: Base64 in, Base64 out.

std::pair<int32_t, std::string> SignHashText(Driver& driver, const std::string& serial, int32_t hash,
                                             const char* source, int32_t sourceType, int32_t size = 1048576) {
  std::vector<char> out(size, '\0');
  int32_t len = size;
  int32_t code = driver.Bind<SignHashFn>("SignHash")(serial.c_str(), hash, 0, source, sourceType, out.data(), &len);
  return {code, out.data()};
}

TEST_F(P11DriverTest, SignHashSignsAMessageOrItsSha256Digest) {
  const std::string message = "amount=100.00&to=Bob";
  const struct {
    const char* token;
    const char* certificate;
    int32_t sourceType;
    std::string source;
    const char* shown;  // what the prompt shows of the data
  } rows[] = {
      {"ectoken", "ec-sign", 0, message, "20 字节的数据"},
      {"ectoken", "ec-sign", 1, ukey_testing::Sha256(message), "摘要："},
      {"rsatoken", "rsa-sign", 0, message, "20 字节的数据"},
      {"rsatoken", "rsa-sign", 1, ukey_testing::Sha256(message), "摘要："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.token) + " " + std::to_string(row.sourceType));
    auto [code, signature] =
        SignHashText(driver_, Serial(row.token), 2, Base64::encode64(row.source).c_str(), row.sourceType);
    ASSERT_EQ(code, kOk);
    EXPECT_TRUE(Verifies(Certificate(row.certificate), message, signature));
    EXPECT_FALSE(Verifies(Certificate(row.certificate), message + ".", signature));
    EXPECT_NE(ReadFile(Answers() + "/prompt").find(row.shown), std::string::npos) << ReadFile(Answers() + "/prompt");
  }
}

TEST_F(P11DriverTest, SignHashRefusesBeforeAskingThePin) {
  const std::string serial = Serial("ectoken");
  const std::string digest = Base64::encode64(ukey_testing::Sha256("x"));
  const struct {
    int32_t hash;
    const char* source;
    int32_t sourceType;
    int32_t code;
  } rows[] = {
      {1, digest.c_str(), 1, kHashTypeUnsupported},  // SM3: no SM2 mechanism
      {0, digest.c_str(), 1, kHashTypeUnsupported},
      {2, digest.c_str(), 2, kInvalidArgument},
      {2, nullptr, 0, kInvalidArgument},
      {2, "not base64!", 0, kDataInvalid},
      {2, "AAAA", 1, kDataInvalid},  // a digest of 3 bytes
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SignHashText(driver_, serial, row.hash, row.source, row.sourceType).first, row.code)
        << row.hash << " " << (row.source ? row.source : "null") << " " << row.sourceType;
  }
  std::vector<char> out(684, 'x');
  int32_t len = 684;
  EXPECT_EQ(driver_.Bind<SignHashFn>("SignHash")(serial.c_str(), 2, 0, digest.c_str(), 1, out.data(), &len),
            kBufferTooSmall);
  EXPECT_EQ(len, 685);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

struct BatchResult {
  int32_t code;
  std::string text;
  int32_t len;
};

BatchResult BatchSign(Driver& driver, int32_t type, const char* tradeDn, int32_t tradeHash, const char* tradeData,
                      const char* normalDn, int32_t normalHash, const char* normalData, int32_t size = 1048576) {
  std::vector<char> out(size, '\0');
  int32_t len = size;
  int32_t code = driver.Bind<Batch_SignFn>("Batch_Sign")(type, tradeDn, tradeHash, 0, tradeData, "Pay Bob", normalDn,
                                                          normalHash, 0, normalData, 1, out.data(), &len);
  return {code, out.data(), len};
}

TEST_F(P11DriverTest, BatchSignSignsEachItemWithTheTokenItsNameSelects) {
  const std::string trade = "pay 100.00 to Bob";
  const std::string normal = "login 2026-12-12";
  const std::string digest = Base64::encode64(ukey_testing::Sha256(normal));
  // Names compare as X.509 names: case and spacing do not matter.
  BatchResult both = BatchSign(driver_, 0, "cn=alice, o=example bank", 2, trade.c_str(), "CN=Bob", 2, digest.c_str());
  ASSERT_EQ(both.code, kOk);
  std::vector<std::string> signatures = Split(both.text);
  ASSERT_EQ(signatures.size(), 2u) << both.text;
  EXPECT_TRUE(Verifies(Certificate("ec-sign"), trade, signatures[0]));
  EXPECT_TRUE(Verifies(Certificate("rsa-sign"), normal, signatures[1]));
  // Each item is approved on its own token, the trade item with the page's words.
  EXPECT_EQ(ReadFile(Answers() + "/calls"),
            "current " + Serial("ectoken") + "\ncurrent " + Serial("rsatoken") + "\n");

  BatchResult tradeOnly = BatchSign(driver_, 1, "CN=Bob", 2, trade.c_str(), "", 1, nullptr);
  ASSERT_EQ(tradeOnly.code, kOk);
  EXPECT_TRUE(Verifies(Certificate("rsa-sign"), trade, tradeOnly.text));
  BatchResult normalOnly = BatchSign(driver_, 2, nullptr, 1, nullptr, "CN=Alice,O=Example Bank", 2, digest.c_str());
  ASSERT_EQ(normalOnly.code, kOk);
  EXPECT_TRUE(Verifies(Certificate("ec-sign"), normal, normalOnly.text));
}

TEST_F(P11DriverTest, BatchSignRefusesBeforeAskingThePin) {
  const std::string digest = Base64::encode64(ukey_testing::Sha256("x"));
  const struct {
    int32_t type;
    const char* tradeDn;
    int32_t tradeHash;
    const char* normalDn;
    int32_t normalHash;
    int32_t code;
  } rows[] = {
      {0, "", 2, "CN=Bob", 2, kCertNotSelected},  // two tokens hold a signing certificate
      {0, "CN=Nobody", 2, "CN=Bob", 2, kCertNotSelected},
      {0, "CN=Bob", 2, "no name", 2, kCertNotSelected},
      {0, "CN=Bob", 1, "CN=Bob", 2, kHashTypeUnsupported},
      {2, "CN=Bob", 2, "CN=Bob", 1, kHashTypeUnsupported},
      {3, "CN=Bob", 2, "CN=Bob", 2, kInvalidArgument},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BatchSign(driver_, row.type, row.tradeDn, row.tradeHash, "x", row.normalDn, row.normalHash,
                        digest.c_str()).code,
              row.code)
        << row.type << " " << row.tradeDn << " " << row.normalDn;
  }
  // Both signatures, the "," and the NUL.
  BatchResult small = BatchSign(driver_, 0, "CN=Bob", 2, "x", "CN=Bob", 2, digest.c_str(), 1369);
  EXPECT_EQ(small.code, kBufferTooSmall);
  EXPECT_EQ(small.len, 1370);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

std::pair<int32_t, std::string> Decrypt(Driver& driver, const std::string& serial, int32_t padding,
                                        const char* ciphertext) {
  std::vector<char> out(kTextBufferSize, '\0');
  int32_t len = kTextBufferSize;
  int32_t code = driver.Bind<AsymDecFn>("AsymDec")(serial.c_str(), 1, padding, ciphertext, out.data(), &len);
  return {code, out.data()};
}

TEST_F(P11DriverTest, AsymDecDecryptsWithTheEncryptionKeyInEitherPadding) {
  const std::string serial = Serial("ectoken");
  const std::string certificate = Base64::encode64(Certificate("ec-encrypt"));
  const std::string secret = "session key 0123456789";
  const struct {
    int32_t padding;
    const char* oaepDigest;  // nullptr: PKCS#1 v1.5
  } rows[] = {{0, nullptr}, {1, "SHA1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.padding);
    const std::string ciphertext = ukey_testing::RsaEncrypt(certificate, secret, row.oaepDigest);
    ASSERT_FALSE(ciphertext.empty());
    auto [code, plaintext] = Decrypt(driver_, serial, row.padding, ciphertext.c_str());
    ASSERT_EQ(code, kOk);
    EXPECT_EQ(Base64::decode64(plaintext), secret);
    EXPECT_NE(ReadFile(Answers() + "/prompt").find("解密"), std::string::npos);
    // The other padding does not open it.
    EXPECT_EQ(Decrypt(driver_, serial, 1 - row.padding, ciphertext.c_str()).first, kDecryptFailed);
  }
  const std::string ciphertext = ukey_testing::RsaEncrypt(certificate, secret, nullptr);
  const std::string oaepSha256 = ukey_testing::RsaEncrypt(certificate, secret, "SHA256");
  // SoftHSM2 2.6 takes OAEP with SHA-1 only: a module without the padding.
  EXPECT_EQ(Decrypt(driver_, serial, 2, oaepSha256.c_str()).first, kCryptoFailed);
  EXPECT_EQ(Decrypt(driver_, serial, 3, ciphertext.c_str()).first, kInvalidArgument);
  EXPECT_EQ(Decrypt(driver_, serial, 0, "not base64!").first, kDataInvalid);
  EXPECT_EQ(Decrypt(driver_, serial, 0, nullptr).first, kInvalidArgument);
  EXPECT_EQ(Decrypt(driver_, Serial("rsatoken"), 0, ciphertext.c_str()).first, kNoCert);
}

// An EC key does not decrypt: a token whose encryption certificate holds
// one (put on rsatoken for this test, and taken off) is refused before the
// PIN is asked.
TEST_F(P11DriverTest, AsymDecRefusesAnEcKey) {
  const std::string script = "'" P11_EC_ENCRYPTION_KEY "' '" + work_ + "' ";
  struct Deleted {
    std::string command;
    ~Deleted() { std::system(command.c_str()); }
  } deleted{script + "delete"};
  ASSERT_EQ(std::system((script + "write").c_str()), 0);
  const std::string ciphertext = ukey_testing::RsaEncrypt(Base64::encode64(Certificate("ec-encrypt")), "x", nullptr);
  EXPECT_EQ(Decrypt(driver_, Serial("rsatoken"), 0, ciphertext.c_str()).first, kKeyTypeUnsupported);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

// Logins share the token's state: signatures on several threads at once
// each log in, sign and log out without breaking another's.
TEST_F(P11DriverTest, SignaturesOnSeveralThreadsAtOnce) {
  constexpr size_t kThreads = 8;
  constexpr size_t kRounds = 4;
  std::vector<std::thread> threads;
  std::vector<std::pair<int32_t, std::string>> results(kThreads * kRounds);
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < kRounds; ++round) {
        results[t * kRounds + round] = SignText(Serial(t % 2 ? "ectoken" : "rsatoken"), 2, "same", "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < results.size(); ++i) {
    const bool ec = (i / kRounds) % 2;
    EXPECT_EQ(results[i].first, kOk) << i;
    EXPECT_TRUE(Verifies(Certificate(ec ? "ec-sign" : "rsa-sign"), "same", results[i].second)) << i;
  }
}

// StopDetectUKey ends a wait with nothing to report.
TEST_F(P11DriverTest, WaitForKeyEventEndsAtStop) {
  std::future<Waited> stopped = WaitAsync();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(driver_.Bind<StopDetectUKeyFn>("StopDetectUKey")(), kOk);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Waited result = stopped.get();
  EXPECT_EQ(result.code, kDetectionStopped);
  EXPECT_EQ(result.event, -900);

  // A buffer that cannot hold a serial is refused before waiting.
  int32_t event = -900;
  char small[16];
  int32_t len = sizeof small;
  EXPECT_EQ(driver_.Bind<WaitForKeyEventFn>("WaitForKeyEvent")(&event, small, &len), kBufferTooSmall);
  EXPECT_EQ(len, 17);
}

// A token made by another process while a wait is pending is reported, and
// so is its deletion.  SoftHSM2 shows the tokens made after its
// initialisation only to a new one, which waits make when no call is in the
// module: signatures on other threads meanwhile are not disturbed, Batch_Sign
// neither (it lists the tokens, opens a session on each in turn to choose
// two by name, then one on each of those to sign, and a re-initialisation
// may come between any two of these).
TEST_F(P11DriverTest, ATokenAddedOrRemovedWhileWaitingIsReported) {
  std::future<Waited> added = WaitAsync();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string digest = Base64::encode64(ukey_testing::Sha256("during"));
  // Each signs once and tells whether its signatures verify.
  std::vector<std::function<bool()>> signings;
  const std::pair<std::string, std::string> keys[] = {{"ectoken", "ec-sign"}, {"rsatoken", "rsa-sign"}};
  for (const auto& key : keys) {
    signings.push_back([key] {
      auto [code, signature] = SignText(Serial(key.first), 2, "during", "");
      return code == kOk && Verifies(Certificate(key.second), "during", signature);
    });
  }
  signings.push_back([&digest] {
    BatchResult both = BatchSign(driver_, 0, "CN=Alice,O=Example Bank", 2, "during", "CN=Bob", 2, digest.c_str());
    std::vector<std::string> signatures = Split(both.text);
    return both.code == kOk && signatures.size() == 2 && Verifies(Certificate("ec-sign"), "during", signatures[0]) &&
           Verifies(Certificate("rsa-sign"), "during", signatures[1]);
  });
  // Signing for longer than the waits' re-initialisation interval.
  const auto signingEnds = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::future<bool>> signers;
  for (const std::function<bool()>& signing : signings) {
    signers.push_back(std::async(std::launch::async, [signing, signingEnds] {
      while (std::chrono::steady_clock::now() < signingEnds) {
        if (!signing()) return false;
      }
      return true;
    }));
  }
  ASSERT_EQ(
      std::system("softhsm2-util --init-token --free --label added --so-pin 87654321 --pin 123456 >/dev/null"), 0);
  for (std::future<bool>& signer : signers) EXPECT_TRUE(signer.get());
  const Waited insertion = Reported(added);
  ASSERT_EQ(insertion.code, kOk);
  EXPECT_EQ(insertion.event, kEventInserted);
  auto getLabel = [&](const std::string& serial, int32_t* code) {
    char out[64] = {};
    int32_t len = sizeof out;
    *code = driver_.Bind<GetLabelFn>("GetLabel")(serial.c_str(), out, &len);
    return std::string(out);
  };
  int32_t code = -1;
  EXPECT_EQ(getLabel(insertion.serial, &code), "added");
  EXPECT_EQ(code, kOk);

  std::future<Waited> removed = WaitAsync();
  ASSERT_EQ(std::system("softhsm2-util --delete-token --token added >/dev/null"), 0);
  const Waited removal = Reported(removed);
  EXPECT_EQ(removal.code, kOk);
  EXPECT_EQ(removal.event, kEventRemoved);
  EXPECT_EQ(removal.serial, insertion.serial);
  getLabel(insertion.serial, &code);
  EXPECT_EQ(code, kKeyNotFound);
}

// Enrolment on the empty token: a pair made on the token and its request,
// the certificate a CA issues for it written beside its key, read back,
// signed with, replaced, and deleted with its pair.
TEST_F(P11DriverTest, EnrolmentOnTheTokenForEcAndRsa) {
  const std::string serial = Serial("enroltoken");
  const struct {
    const char* requestInfo;
    const char* request;  // as ukey_testing::CheckedRequest describes it
  } rows[] = {
      {"CN=Carol,O=Example Bank,C=CN", "EC prime256v1 ecdsa-with-SHA256 /CN=Carol/O=Example Bank/C=CN"},
      {"ec-p256; CN=Carol EC", "EC prime256v1 ecdsa-with-SHA256 /CN=Carol EC"},
      {"RSA-2048;CN=Dave,OU=\\,x", "RSA 2048 sha256WithRSAEncryption /CN=Dave/OU=,x"},
  };
  ukey_testing::TestCa ca;
  ASSERT_TRUE(ca.Ready());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requestInfo);
    std::filesystem::remove(Answers() + "/calls");
    const std::string request =
        Text([&](char* o, int32_t* l) { return GenerateRequest(serial, row.requestInfo, o, l); });
    std::string error;
    EXPECT_EQ(ukey_testing::CheckedRequest(request, &error), row.request) << error;
    EXPECT_EQ(ReadFile(Answers() + "/calls"), "current " + serial + "\n");
    const std::string certificate = ca.Issue(request, 30, &error);
    ASSERT_FALSE(certificate.empty()) << error;

    // Written beside its key without a PIN, and read back.
    std::filesystem::remove(Answers() + "/calls");
    ASSERT_EQ(Import(serial, certificate.c_str()), kOk);
    EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
    EXPECT_EQ(Text([&](char* o, int32_t* l) { return driver_.Bind<GetCertFn>("GetCert")(serial.c_str(), 1, 1, o, l); }),
              certificate);
    auto [code, signature] = SignText(serial, 2, "enrolled", "");
    ASSERT_EQ(code, kOk);
    EXPECT_TRUE(Verifies(Base64::decode64(certificate), "enrolled", signature));

    // Importing it again replaces it, with the PIN.
    std::filesystem::remove(Answers() + "/calls");
    EXPECT_EQ(Import(serial, certificate.c_str()), kOk);
    EXPECT_EQ(ReadFile(Answers() + "/calls"), "current " + serial + "\n");
    EXPECT_NE(ReadFile(Answers() + "/prompt").find("\xE6\x9B\xBF\xE6\x8D\xA2"), std::string::npos);  // 替换

    // Deleted with its pair: the certificate and its key are gone.
    EXPECT_EQ(Delete(serial, 1), kOk);
    std::vector<char> out(kTextBufferSize, '\0');
    int32_t len = kTextBufferSize;
    EXPECT_EQ(driver_.Bind<GetCertFn>("GetCert")(serial.c_str(), 1, 1, out.data(), &len), kNoCert);
    EXPECT_EQ(Import(serial, certificate.c_str()), kCertKeyMismatch);
    EXPECT_EQ(Delete(serial, 1), kNoCert);
  }
}

TEST_F(P11DriverTest, APendingRequestsPairIsDeletedAloneAndNothingIsLeftByAFailedRequest) {
  const std::string serial = Serial("enroltoken");
  ukey_testing::TestCa ca;
  std::string error;
  const std::string request = Text([&](char* o, int32_t* l) { return GenerateRequest(serial, "CN=Erin", o, l); });
  const std::string certificate = ca.Issue(request, 30, &error);
  ASSERT_FALSE(certificate.empty()) << error;
  // Nothing of an encryption certificate: refused before the PIN.
  std::filesystem::remove(Answers() + "/calls");
  EXPECT_EQ(Delete(serial, 2), kNoCert);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
  // The pending pair goes, named in the prompt; the other tokens' keys stay.
  EXPECT_EQ(Delete(serial, 1), kOk);
  EXPECT_NE(ReadFile(Answers() + "/prompt").find("\xE5\xBE\x85\xE7\xAD\xBE\xE5\x8F\x91"),  // 待签发
            std::string::npos);
  EXPECT_EQ(Import(serial, certificate.c_str()), kCertKeyMismatch);
  EXPECT_EQ(Delete(serial, 1), kNoCert);
  EXPECT_EQ(SignText(Serial("ectoken"), 2, "x", "").first, kOk);

  // A request that does not fit, or is refused at the PIN, leaves no pair.
  std::vector<char> small(64, 'x');
  int32_t len = 64;
  EXPECT_EQ(driver_.Bind<GenerateCertRequestFn>("GenerateCertRequest")(serial.c_str(), "CN=Erin", small.data(), &len),
            kBufferTooSmall);
  EXPECT_GT(len, 64);
  EXPECT_EQ(small[0], '\0');
  Answer("current", "654321");
  std::vector<char> out(kTextBufferSize, '\0');
  len = kTextBufferSize;
  EXPECT_EQ(GenerateRequest(serial, "CN=Erin", out.data(), &len), kPinIncorrect);
  Answer("current", "123456");
  std::filesystem::remove(Answers() + "/calls");
  EXPECT_EQ(Delete(serial, 1), kNoCert);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

TEST_F(P11DriverTest, EnrolmentRefusals) {
  const std::string serial = Serial("enroltoken");
  const struct {
    const char* requestInfo;
    int32_t code;
  } requests[] = {
      {nullptr, kInvalidArgument},
      {"", kRequestInfoInvalid},
      {"CN", kRequestInfoInvalid},
      {"XYZ=1", kRequestInfoInvalid},
      {"RSA-1024;CN=a", kRequestInfoInvalid},  // no such pair: all subject, and not one
      {"RSA-2048;", kRequestInfoInvalid},      // a pair but no subject
  };
  for (const auto& row : requests) {
    std::vector<char> out(kTextBufferSize, '\0');
    int32_t len = kTextBufferSize;
    EXPECT_EQ(GenerateRequest(serial, row.requestInfo, out.data(), &len), row.code)
        << (row.requestInfo ? row.requestInfo : "null");
  }
  // A certificate whose key is on another token, or on none.
  const std::string onEcToken = Base64::encode64(Certificate("ec-sign"));
  const std::string orphan = Base64::encode64(Certificate("orphan"));
  const struct {
    std::string token;
    const char* certificate;
    int32_t code;
  } imports[] = {
      {"enroltoken", onEcToken.c_str(), kCertKeyMismatch},
      {"ectoken", orphan.c_str(), kCertKeyMismatch},
      {"ectoken", "AAAA", kCertInvalid},
      {"ectoken", nullptr, kInvalidArgument},
  };
  for (const auto& row : imports) EXPECT_EQ(Import(Serial(row.token), row.certificate), row.code) << row.token;
  EXPECT_EQ(Delete(serial, 3), kInvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(Answers() + "/calls"));
}

}  // namespace
