// One signing request end to end, against its unavoidable parts measured in
// the same run:
//   ukey_sign_request  a fresh TLS connection to the staged service carrying
//                      invokeProvider "Sign" through the adapter tarven_ukey
//                      to the software UKey driver (vendor "test"), against
//                      the sum of a TLS handshake round trip to the same
//                      service (a preflight on a fresh connection), OpenSSL's
//                      SM3 of the driver file, one OpenSSL SM2 verification
//                      (the driver's type-1 signature) and one OpenSSL SM2
//                      signature.
//   p11_sign           the same request to the PKCS#11 driver (vendor "p11")
//                      on a SoftHSM2 token's EC P-256 key, against the sum of
//                      the same TLS handshake round trip and the module's own
//                      C_SignInit and C_Sign of a digest, called directly in
//                      this process on the same token.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_report.h"
#include "bench/reference_check.h"
#include "json/json_text.h"
#include "ossl/unique_ptr.h"
#include "platform/product_paths.h"
#include "tests/support/service_process.h"
#include "tests/support/ukey_ca.h"
#include "tests/support/ukey_support.h"
#include "tools/client/envelope.h"
#include "tools/client/https_client.h"

namespace {

using namespace std::chrono_literals;

constexpr int kIterations = 40;
// The service pauses 100 ms after each connection it hands off; requests are
// spaced beyond that so the pause is not what is measured.
constexpr auto kSpacing = 120ms;
const std::string kSerial = "BENCH0001";
const std::string kData = "转账 100.00 元 to Bob, ref 4711";
const std::string kP11Tokens = std::string(UKEY_BENCH_WORK) + "/p11-tokens";
const std::string kP11Label = "ectoken";  // tests/support/make_p11_tokens.sh

int servicePort = 0;
std::string signRequest;
std::string p11SignRequest;

// An adapter call as a page sends it, answered through the service; the
// adapter's reply.
std::string Invoke(const std::string& call) {
  Json::Value command(Json::objectValue);
  command["pcode"] = 1;
  command["params"] = call;
  std::string response, reply;
  vasquill_client::Exchange(
      servicePort, vasquill_client::GetRequest("cb", vasquill_client::BuildEnvelope(WriteCompactJson(command))),
      response);
  vasquill_client::ParseJsonp(response, "cb", reply);
  return reply;
}

bool Succeeded(const std::string& reply, std::string* value = nullptr) {
  const ukey_testing::Reply parsed = ukey_testing::ReadReply(reply);
  if (!parsed.wellFormed || parsed.items.size() != 3 || parsed.items[0]["ret"] != 0) return false;
  if (value) *value = parsed.items[2]["value"].asString();
  return true;
}

Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value object(Json::objectValue);
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

// Loads the adapter and gives the virtual key a signing pair with a
// certificate; the PIN entered for the request stays cached in the driver.
bool PrepareKey(std::string* failure) {
  Json::Value load = Object({{"pcode", 0}, {"name", "tarven_ukey"}});
  std::string response, reply;
  vasquill_client::Exchange(
      servicePort, vasquill_client::GetRequest("cb", vasquill_client::BuildEnvelope(WriteCompactJson(load))), response);
  if (!vasquill_client::ParseJsonp(response, "cb", reply) || reply != "{\"ecode\":0,\"message\":\"成功\"}\n") {
    *failure = "getProvider: " + response;
    return false;
  }
  if (!Succeeded(reply = Invoke(ukey_testing::Call("InitUKey", "test", Object({{"szSN", kSerial}}))))) {
    *failure = "InitUKey: " + reply;
    return false;
  }
  std::string request;
  reply = Invoke(ukey_testing::Call("GenerateCertRequest", "test",
                                    Object({{"szSN", kSerial}, {"szRequestInfo", "CN=Bench,O=Example Bank,C=CN"}})));
  if (!Succeeded(reply, &request)) {
    *failure = "GenerateCertRequest: " + reply;
    return false;
  }
  ukey_testing::TestCa ca;
  const std::string certificate = ca.Issue(request, 30, failure);
  if (certificate.empty()) return false;
  if (!Succeeded(reply = Invoke(ukey_testing::Call("ImportX509Cert", "test",
                                                   Object({{"szSN", kSerial}, {"szCert", certificate}}))))) {
    *failure = "ImportX509Cert: " + reply;
    return false;
  }
  Json::Value sign = Object(
      {{"pcode", 1},
       {"params", ukey_testing::Call("Sign", "test",
                                     Object({{"szSN", kSerial}, {"nHashType", 1}, {"nFlag", 0}, {"szData", kData}}))}});
  signRequest = vasquill_client::GetRequest("cb", vasquill_client::BuildEnvelope(WriteCompactJson(sign)));
  return true;
}

// SoftHSM2 tokens for the PKCS#11 driver, in the service's environment.
bool MakeP11Tokens() {
  std::filesystem::remove_all(kP11Tokens);
  std::filesystem::create_directories(kP11Tokens);
  if (std::system(("'" P11_MAKE_TOKENS "' '" + kP11Tokens + "'").c_str()) != 0) return false;
  setenv("SOFTHSM2_CONF", (kP11Tokens + "/softhsm2.conf").c_str(), 1);
  return true;
}

// The Sign request of the PKCS#11 driver on the EC token.
bool PrepareP11Sign(std::string* failure) {
  std::string serials, reply;
  if (!Succeeded(reply = Invoke(ukey_testing::Call("GetPrintNumber", "p11", Object({}))), &serials)) {
    *failure = "GetPrintNumber: " + reply;
    return false;
  }
  std::stringstream list(serials);
  for (std::string serial, label; std::getline(list, serial, ',');) {
    if (Succeeded(Invoke(ukey_testing::Call("GetLabel", "p11", Object({{"szSN", serial}}))), &label) &&
        label == kP11Label) {
      Json::Value sign = Object(
          {{"pcode", 1},
           {"params", ukey_testing::Call("Sign", "p11", Object({{"szSN", serial}, {"nHashType", 2}, {"nFlag", 0},
                                                                {"szData", kData}}))}});
      p11SignRequest = vasquill_client::GetRequest("cb", vasquill_client::BuildEnvelope(WriteCompactJson(sign)));
      return true;
    }
  }
  *failure = "no token " + kP11Label + " in " + serials;
  return false;
}

void RoundTrips(benchmark::State& state, const std::string& request, bool signing) {
  std::string response, reply;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSpacing);
    const auto start = std::chrono::steady_clock::now();
    const bool exchanged = vasquill_client::Exchange(servicePort, request, response);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const bool answered = signing ? vasquill_client::ParseJsonp(response, "cb", reply) && Succeeded(reply)
                                  : response.find("Access-Control-Allow-Origin") != std::string::npos;
    if (!exchanged || !answered) {
      state.SkipWithError(("wrong or missing response: " + response).c_str());
      break;
    }
  }
}

void BM_SignRequest(benchmark::State& state) { RoundTrips(state, signRequest, true); }
void BM_P11SignRequest(benchmark::State& state) { RoundTrips(state, p11SignRequest, true); }
void BM_HandshakeRoundTrip(benchmark::State& state) { RoundTrips(state, "OPTIONS / HTTP/1.1\r\n\r\n", false); }

void BM_CryptoParts(benchmark::State& state) {
  const std::string driver = platform::VendorDriverPath("test");
  ReferenceSignatureCheck reference(UKEY_SIGNER_CERTIFICATE, driver + ".sig");
  ossl::UniquePtr<EVP_PKEY> signingKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  if (!reference.Ready() || !signingKey) {
    state.SkipWithError("no certificate, driver signature or key");
    return;
  }
  unsigned char signed_[80];
  for (auto _ : state) {
    // SM3 of the driver file and one SM2 verification: the driver's
    // signature over that digest.
    const bool verified = reference.Check(driver);
    // One SM2 signature with SM3 and the default identity.
    ossl::UniquePtr<EVP_MD_CTX> signer(EVP_MD_CTX_new());
    EVP_PKEY_CTX* signerContext = nullptr;
    size_t signedLength = sizeof signed_;
    const bool signedOk =
        EVP_DigestSignInit_ex(signer.get(), &signerContext, "SM3", nullptr, nullptr, signingKey.get(), nullptr) == 1 &&
        EVP_PKEY_CTX_set1_id(signerContext, "1234567812345678", 16) == 1 &&
        EVP_DigestSign(signer.get(), signed_, &signedLength, reinterpret_cast<const unsigned char*>(kData.data()),
                       kData.size()) == 1;
    if (!verified || !signedOk) {
      state.SkipWithError("the reference could not verify or sign");
      break;
    }
  }
}

// SoftHSM2's C_Sign with CKM_ECDSA of a SHA-256 digest, on the EC token's
// signing key (CKA_ID 01), logged in once.
void BM_P11ModuleSign(benchmark::State& state) {
  void* module = dlopen(SOFTHSM2_MODULE, RTLD_NOW | RTLD_LOCAL);
  auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) {
    state.SkipWithError("SoftHSM2's module cannot be loaded");
    return;
  }
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) count = 0;
  for (CK_ULONG i = 0; i < count && session == CK_INVALID_HANDLE; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    if (label == kP11Label) f->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  }
  std::string pin = "123456";
  CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
  unsigned char id = 0x01;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &privateKey, sizeof privateKey}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  if (session == CK_INVALID_HANDLE ||
      f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK ||
      f->C_FindObjectsInit(session, match, 2) != CKR_OK || f->C_FindObjects(session, &key, 1, &found) != CKR_OK ||
      f->C_FindObjectsFinal(session) != CKR_OK || found != 1) {
    state.SkipWithError("no signing key on the token");
  } else {
    unsigned char digest[32] = {};
    SHA256(reinterpret_cast<const unsigned char*>(kData.data()), kData.size(), digest);
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    unsigned char signature[64];
    for (auto _ : state) {
      CK_ULONG size = sizeof signature;
      if (f->C_SignInit(session, &ecdsa, key) != CKR_OK ||
          f->C_Sign(session, digest, sizeof digest, signature, &size) != CKR_OK) {
        state.SkipWithError("the module could not sign");
        break;
      }
    }
  }
  f->C_Finalize(nullptr);
}

BENCHMARK(BM_SignRequest)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandshakeRoundTrip)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoParts)->Iterations(kIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P11SignRequest)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P11ModuleSign)->Iterations(kIterations)->Unit(benchmark::kMillisecond);

std::string Milliseconds(double seconds, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, seconds * 1000);
  return text;
}

// Prints a figure's line against the sum of its parts (seconds; a part that
// failed is 0), or that it failed.
void PrintAgainstParts(const char* name, double ours, std::initializer_list<double> parts,
                       const std::string& reference) {
  bool measured = ours > 0;
  double sum = 0;
  for (double part : parts) {
    measured = measured && part > 0;
    sum += part;
  }
  if (measured) {
    std::printf("%s: %s ms, ratio %.2f to %s\n", name, Milliseconds(ours, 2).c_str(), ours / sum, reference.c_str());
  } else {
    std::printf("%s: failed\n", name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The software driver asks the PIN of the new key through this script.
  const std::string askpass = std::string(UKEY_BENCH_WORK) + "/askpass.sh";
  std::filesystem::create_directories(UKEY_BENCH_WORK);
  std::ofstream(askpass, std::ios::trunc) << "#!/bin/sh\necho 123456\n";
  chmod(askpass.c_str(), 0755);
  setenv("VASQUILL_SOFTKEY_ASKPASS", askpass.c_str(), 1);
  const bool p11Tokens = MakeP11Tokens();

  testing_support::ServiceProcess service;
  servicePort = service.WaitForPort();
  std::string failure;
  if (servicePort == 0) {
    std::fprintf(stderr, "ukey_bench: the staged service did not start\n%s", service.Output().c_str());
  } else if (!PrepareKey(&failure)) {
    std::fprintf(stderr, "ukey_bench: %s\n", failure.c_str());
    servicePort = 0;
  }
  if (servicePort == 0) {
    std::printf("ukey_sign_request: failed\np11_sign: failed\n");
    return 1;
  }
  if (!p11Tokens) {
    std::fprintf(stderr, "ukey_bench: the SoftHSM2 tokens could not be made\n");
  } else if (!PrepareP11Sign(&failure)) {
    std::fprintf(stderr, "ukey_bench: %s\n", failure.c_str());
  }

  std::map<std::string, double> seconds = RunBenchmarks(&argc, argv);
  const double handshake = seconds["BM_HandshakeRoundTrip"];
  const double crypto = seconds["BM_CryptoParts"];
  const double module = seconds["BM_P11ModuleSign"];
  PrintAgainstParts("ukey_sign_request", seconds["BM_SignRequest"], {handshake, crypto},
                    "TLS handshake round trip + SM3 of the driver + SM2 verification + SM2 signature (" +
                        Milliseconds(handshake, 2) + " + " + Milliseconds(crypto, 2) + " ms, OpenSSL)");
  PrintAgainstParts("p11_sign", seconds["BM_P11SignRequest"], {handshake, module},
                    "TLS handshake round trip + the module's C_Sign (SoftHSM2, ECDSA P-256) (" +
                        Milliseconds(handshake, 2) + " + " + Milliseconds(module, 3) + " ms)");
  return 0;
}
