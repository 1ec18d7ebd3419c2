// The PIN: asked through the askpass program, checked against the store's
// verifier, counted, locked after six wrong tries, changed and cached; the
// approvals of signatures and destructive calls; old stores moved to scrypt.

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "tests/unit/softkey/softkey_support.h"

namespace softkey_test {
namespace {

using PinTest = SoftkeyTest;

std::string PinInfo(Driver& d, const char* serial) {
  std::vector<char> out(1024);
  int32_t len = 1024;
  EXPECT_EQ(d.GetPinInfo(serial, out.data(), &len), kOk);
  return out.data();
}

std::string TriesLeft(const std::string& info) {
  size_t at = info.find("\"triesLeft\":");
  return at == std::string::npos ? "" : info.substr(at + 12, info.find(',', at) - at - 12);
}

// A signature of "data" with the key's signing key, or the failure code.
int32_t SignData(Driver& d, const char* serial, std::string* signature = nullptr) {
  std::vector<char> out(1 << 20);
  int32_t len = static_cast<int32_t>(out.size());
  int32_t code = d.Sign(serial, 1, 0, "data", "", out.data(), &len);
  if (signature != nullptr) *signature = out.data();
  return code;
}

TEST_F(PinTest, VerifyPinAsksTheAskpassProgramAndCachesTheRightPin) {
  NewKey("SK0001");
  Answer("current", "123456");
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  EXPECT_EQ(Calls(), std::vector<std::string>{"current SK0001"});
  // The prompt names the key, in the key's language.
  EXPECT_NE(LastPrompt().find("SK0001"), std::string::npos);
  EXPECT_NE(LastPrompt().find("PIN"), std::string::npos);
  EXPECT_NE(PinInfo(d, "SK0001").find("\"cached\":true"), std::string::npos);
  // VerifyPIN always asks, even with a PIN cached.
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(PinTest, ACachedPinServesSigningUntilRemovePinCache) {
  ossl::UniquePtr<X509> cert = Enrol("SK0001");
  ASSERT_EQ(d.RemovePinCache(), kOk);
  ClearCalls();
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  std::string signature;
  // With the PIN cached, each signature is still approved, without the PIN.
  ASSERT_EQ(SignData(d, "SK0001", &signature), kOk);
  ASSERT_EQ(SignData(d, "SK0001"), kOk);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"current SK0001", "approve SK0001", "approve SK0001"}));
  EXPECT_TRUE(SignatureVerifies(cert.get(), "data", signature));

  ASSERT_EQ(d.RemovePinCache(), kOk);
  EXPECT_NE(PinInfo(d, "SK0001").find("\"cached\":false"), std::string::npos);
  ClearCalls();
  ASSERT_EQ(SignData(d, "SK0001"), kOk);
  // A PIN entered for signing is cached as well.
  ASSERT_EQ(SignData(d, "SK0001"), kOk);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"current SK0001", "approve SK0001"}));
}

TEST_F(PinTest, SixWrongTriesLockTheKeyForGood) {
  ossl::UniquePtr<X509> cert = Enrol("SK0001");
  ASSERT_EQ(d.RemovePinCache(), kOk);
  Answer("current", "000000");
  for (int tried = 1; tried <= 5; ++tried) {
    EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect) << tried;
    EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), std::to_string(6 - tried));
  }
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinLocked);
  EXPECT_EQ(PinInfo(d, "SK0001"),
            R"({"maxTries":6,"triesLeft":0,"locked":true,"defaultPin":true,"cached":false})");
  // Locked: the right PIN is not even asked for, by any operation.
  Answer("current", "123456");
  ClearCalls();
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinLocked);
  EXPECT_EQ(SignData(d, "SK0001"), kPinLocked);
  EXPECT_EQ(Out([&](char* o, int32_t* l) { return d.GenerateCertRequest("SK0001", "CN=A", o, l); }).first,
            kPinLocked);
  EXPECT_EQ(d.ChangePin("SK0001"), kPinLocked);
  EXPECT_TRUE(Calls().empty());
  // The lock is kept in the store: a fresh load of the driver sees it.
  EXPECT_NE(ReadFile(StoreFile("SK0001")).find("\npin.tries=0\n"), std::string::npos);
  // InitUKey is the way out (and the keys go with it).
  ASSERT_EQ(d.InitUKey("SK0001"), kOk);
  EXPECT_EQ(d.VerifyPIN("SK0001"), kOk);
}

TEST_F(PinTest, TheRightPinRestoresTheTriesLeft) {
  NewKey("SK0001");
  Answer("current", "12345");
  for (int tried = 0; tried < 5; ++tried) ASSERT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "1");
  Answer("current", "123456");
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "6");
}

TEST_F(PinTest, AWrongPinDropsTheCachedOne) {
  Enrol("SK0001");
  Answer("current", "999999");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);
  EXPECT_NE(PinInfo(d, "SK0001").find("\"cached\":false"), std::string::npos);
  ClearCalls();
  EXPECT_EQ(SignData(d, "SK0001"), kPinIncorrect);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(PinTest, ChangePinAsksTheCurrentPinAndTheNewOneTwice) {
  ossl::UniquePtr<X509> cert = Enrol("SK0001");
  ClearCalls();
  Answer("new", "s3cret!PIN");
  Answer("confirm", "s3cret!PIN");
  ASSERT_EQ(d.ChangePin("SK0001"), kOk);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"current SK0001", "new SK0001", "confirm SK0001"}));
  EXPECT_NE(PinInfo(d, "SK0001").find("\"defaultPin\":false"), std::string::npos);

  ASSERT_EQ(d.RemovePinCache(), kOk);
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);  // the old PIN
  Answer("current", "s3cret!PIN");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kOk);
  // The signing key moved to the new PIN with it.
  std::string signature;
  ASSERT_EQ(SignData(d, "SK0001", &signature), kOk);
  EXPECT_TRUE(SignatureVerifies(cert.get(), "data", signature));
}

TEST_F(PinTest, ChangePinRefusesNewPinsOutsideTheRules) {
  NewKey("SK0001");
  Answer("current", "123456");
  struct Row {
    const char* newPin;
    const char* confirm;
    int32_t expected;
  };
  const Row rows[] = {
      {"abcdef", "abcdeg", kPinMismatch},
      {"12345", "12345", kPinInvalid},
      {"12345678901234567", "12345678901234567", kPinInvalid},
      {"abc def", "abc def", kPinInvalid},
      {"\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86", "\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86", kPinInvalid},
  };
  for (const Row& row : rows) {
    Answer("new", row.newPin);
    Answer("confirm", row.confirm);
    EXPECT_EQ(d.ChangePin("SK0001"), row.expected) << row.newPin;
  }
  // The PIN stayed what it was.
  ASSERT_EQ(d.RemovePinCache(), kOk);
  EXPECT_EQ(d.VerifyPIN("SK0001"), kOk);
  EXPECT_NE(PinInfo(d, "SK0001").find("\"defaultPin\":true"), std::string::npos);
}

TEST_F(PinTest, ChangePinWithAWrongCurrentPinCostsATryAndAsksNoNewPin) {
  NewKey("SK0001");
  Answer("current", "111111");
  Answer("new", "abcdef");
  Answer("confirm", "abcdef");
  EXPECT_EQ(d.ChangePin("SK0001"), kPinIncorrect);
  EXPECT_EQ(Calls(), std::vector<std::string>{"current SK0001"});
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "5");
}

TEST_F(PinTest, FailedPinEntriesCostNoTry) {
  NewKey("SK0001");
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // answer files
    const char* program;                                        // VASQUILL_SOFTKEY_ASKPASS
    int32_t expected;
  };
  const std::string missing = "/nonexistent/askpass";
  const Row rows[] = {
      {"cancelled (exit status 1)", {{"exit", "1"}, {"current", "123456\n"}}, SOFTKEY_ASKPASS, kPinCancelled},
      {"empty answer", {{"current", "\n"}}, SOFTKEY_ASKPASS, kPinCancelled},
      {"no answer at all", {}, SOFTKEY_ASKPASS, kPinCancelled},
      {"an answer over 256 bytes", {{"current", std::string(5000, '1')}}, SOFTKEY_ASKPASS, kPinUnavailable},
      {"no such program", {{"current", "123456\n"}}, missing.c_str(), kPinUnavailable},
  };
  for (const Row& row : rows) {
    for (const char* name : {"exit", "current"}) ClearAnswer(name);
    for (const auto& [name, content] : row.files) AnswerRaw(name, content);
    setenv("VASQUILL_SOFTKEY_ASKPASS", row.program, 1);
    EXPECT_EQ(d.VerifyPIN("SK0001"), row.expected) << row.what;
  }
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "6");
}

TEST_F(PinTest, AnAskpassProgramThatHangsIsStoppedAtTheTimeLimit) {
  NewKey("SK0001");
  Answer("current", "123456");
  AnswerRaw("sleep", "30");
  setenv("VASQUILL_SOFTKEY_ASKPASS_TIMEOUT", "1", 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinTimeout);
  // Well before the program's own 30 seconds, its sleep killed with it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "6");
}

TEST_F(PinTest, WithoutAskpassOrDisplayThePinCannotBeAsked) {
  NewKey("SK0001");
  unsetenv("VASQUILL_SOFTKEY_ASKPASS");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinUnavailable);
  setenv("VASQUILL_SOFTKEY_ASKPASS", "", 1);  // set but empty counts as unset
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinUnavailable);
}

TEST_F(PinTest, TheAnswersLineEndIsNotPartOfThePin) {
  NewKey("SK0001");
  for (const char* answer : {"123456", "123456\n", "123456\r\n"}) {
    AnswerRaw("current", answer);
    EXPECT_EQ(d.VerifyPIN("SK0001"), kOk);
  }
  AnswerRaw("current", "123456\n\n");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);
}

TEST_F(PinTest, EverySignatureIsApprovedWithThePagesWordsBesideWhatIsSigned) {
  ossl::UniquePtr<X509> cert = Enrol("SK0001");
  ASSERT_EQ(d.SetLanguage("SK0001", "en_US"), kOk);
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  ClearCalls();
  std::vector<char> out(1 << 20);
  int32_t len = static_cast<int32_t>(out.size());
  ASSERT_EQ(d.Sign("SK0001", 1, 0, "pay <b>100.00</b> to Bob_1 \\n", "Pay 100.00 to Bob\nnow", out.data(), &len), kOk);
  EXPECT_EQ(Calls(), std::vector<std::string>{"approve SK0001"});
  EXPECT_EQ(LastPrompt(),
            "Sign with the soft key SK0001:\npay <b>100.00</b> to Bob_1 \\n\n(29 characters)\n\n"
            "The page says: Pay 100.00 to Bob now\n\nAllow the soft key SK0001 to do this?");
  EXPECT_TRUE(SignatureVerifies(cert.get(), "pay <b>100.00</b> to Bob_1 \\n", out.data()));
  // Declining signs nothing; without the PIN cached the PIN prompt carries
  // the same text.
  AnswerRaw("exit", "1");
  len = static_cast<int32_t>(out.size());
  EXPECT_EQ(d.Sign("SK0001", 1, 0, "data", "Pay 999.00 to Eve", out.data(), &len), kPinCancelled);
  ClearAnswer("exit");
  ASSERT_EQ(d.RemovePinCache(), kOk);
  ClearCalls();
  std::string longText = std::string(299, 'x') + "\xE4\xB8\x80tail";  // 304 characters
  len = static_cast<int32_t>(out.size());
  ASSERT_EQ(d.Sign("SK0001", 1, 0, longText.c_str(), "", out.data(), &len), kOk);
  EXPECT_EQ(Calls(), std::vector<std::string>{"current SK0001"});
  EXPECT_EQ(LastPrompt(), "Sign with the soft key SK0001:\n" + std::string(299, 'x') +
                              "\xE4\xB8\x80…\n(304 characters, the first 300 shown)\n\nPIN of the soft key SK0001");
  // Digests and binary data are shown by their fingerprint; Batch_Sign shows
  // its trade text with szTradeUI beside it.
  std::string digest(32, '\x11');
  struct Row {
    std::function<int32_t(char*, int32_t*)> call;
    std::string shown;
  } rows[] = {
      {[&](char* o, int32_t* l) { return d.SignHash("SK0001", 1, 0, ToBase64(digest).c_str(), 1, o, l); },
       "Digest: 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111\n"},
      {[&](char* o, int32_t* l) { return d.SignHash("SK0001", 1, 0, ToBase64("abc").c_str(), 0, o, l); },
       // SM3("abc") of GM/T 0004's example.
       "3 bytes of data, SM3 fingerprint: 66C7F0F4 62EEEDD9 D1F2D46B DC10E4E2 4167C487 5CF2F7A2 297DA02B 8F4BA8E0\n"},
      {[&](char* o, int32_t* l) { return d.Batch_Sign(1, "", 1, 0, "t", "Trade: 5 shares", "", 1, 0, "", 0, o, l); },
       "t\n(1 characters)\n\nThe page says: Trade: 5 shares\n"},
  };
  for (const Row& row : rows) {
    ClearCalls();
    len = static_cast<int32_t>(out.size());
    ASSERT_EQ(row.call(out.data(), &len), kOk) << row.shown;
    EXPECT_EQ(Calls(), std::vector<std::string>{"approve SK0001"});
    EXPECT_NE(LastPrompt().find(":\n" + row.shown), std::string::npos) << LastPrompt();
  }
  // A decryption is approved the same way, the ciphertext by its fingerprint.
  EncryptionDelivery encryption = Deliver(ca, cert.get(), false);
  ASSERT_EQ(d.ImportEncX509Cert("SK0001", ToBase64(CertDer(encryption.cert.get())).c_str(), encryption.envelope.c_str()),
            kOk);
  std::string ciphertext = Sm2Encrypt(encryption.key.get(), "secret");
  ClearCalls();
  len = static_cast<int32_t>(out.size());
  ASSERT_EQ(d.AsymDec("SK0001", 1, 0, ToBase64(ciphertext).c_str(), out.data(), &len), kOk);
  EXPECT_EQ(Calls(), std::vector<std::string>{"approve SK0001"});
  EXPECT_EQ(LastPrompt().rfind("Decrypt with the soft key SK0001:\n" + std::to_string(ciphertext.size()) +
                                   " bytes of data, SM3 fingerprint: ",
                               0),
            0u)
      << LastPrompt();
}

TEST_F(PinTest, EachKeyHasItsOwnSaltAndItsOwnCache) {
  NewKey("SK-A");
  NewKey("SK-B");
  auto salt = [&](const char* serial) {
    std::string text = ReadFile(StoreFile(serial));
    size_t at = text.find("\npin.salt=");
    return text.substr(at, text.find('\n', at + 1) - at);
  };
  EXPECT_NE(salt("SK-A"), salt("SK-B"));
  Answer("current", "123456");
  ASSERT_EQ(d.VerifyPIN("SK-A"), kOk);
  EXPECT_NE(PinInfo(d, "SK-A").find("\"cached\":true"), std::string::npos);
  EXPECT_NE(PinInfo(d, "SK-B").find("\"cached\":false"), std::string::npos);
}


TEST_F(PinTest, DestructiveCallsAskThePinEveryTimeAndSayWhatGoes) {
  TestCa otherCa;
  struct Row {
    const char* what;
    std::function<int32_t()> call;
    std::string prompt;  // the start of the prompt
    bool withEncryptionPair = false;
  };
  std::string renewal;
  EncryptionDelivery second;
  std::string buffer(ukey_driver::kTextBufferSize, '\0');
  int32_t len = 0;
  const Row rows[] = {
      {"InitUKey", [&] { return d.InitUKey("SK0001"); },
       "Reset the soft key SK0001: every certificate, key pair and data slot on it is deleted"},
      {"Batch_InitAndGenerateCertRequest with a reset",
       [&] {
         len = static_cast<int32_t>(buffer.size());
         return d.Batch_InitAndGenerateCertRequest("SK0001", 1, "CN=New", buffer.data(), &len);
       },
       "Reset the soft key SK0001: "},
      {"DelCertAndTempKey", [&] { return d.DelCertAndTempKey("SK0001", 1, 1); },
       "Delete from the soft key SK0001: the signing certificate CN=Alice,O=Example Bank,C=CN and its key pair"},
      {"SetLabel", [&] { return d.SetLabel("SK0001", "Mallory_s \\n key"); },
       "Rename the soft key SK0001: its new label is \"Mallory_s \\n key\""},
      {"ImportX509Cert replacing the signing certificate", [&] { return d.ImportX509Cert("SK0001", renewal.c_str()); },
       "Replace on the soft key SK0001: the signing certificate CN=Alice,O=Example Bank,C=CN"},
      {"ImportEncX509Cert replacing the encryption pair",
       [&] {
         return d.ImportEncX509Cert("SK0001", ToBase64(CertDer(second.cert.get())).c_str(), second.envelope.c_str());
       },
       "Replace on the soft key SK0001: the encryption certificate CN=Alice,OU=Encryption and its key pair", true},
  };
  for (const Row& row : rows) {
    ossl::UniquePtr<X509> cert = Enrol("SK0001");
    ASSERT_EQ(d.SetLanguage("SK0001", "en"), kOk);
    ossl::UniquePtr<X509> again = otherCa.Issue(X509_get0_pubkey(cert.get()), X509_get_subject_name(cert.get()), -60, 86400);
    renewal = ToBase64(CertDer(again.get()));
    ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);  // a cached PIN does not serve
    if (row.withEncryptionPair) {
      EncryptionDelivery first = Deliver(ca, cert.get(), false);
      ASSERT_EQ(d.ImportEncX509Cert("SK0001", ToBase64(CertDer(first.cert.get())).c_str(), first.envelope.c_str()), kOk);
      second = Deliver(ca, cert.get(), true);
    }
    std::string before = ReadFile(StoreFile("SK0001"));
    // Refused: nothing changes.
    ClearCalls();
    AnswerRaw("exit", "1");
    EXPECT_EQ(row.call(), kPinCancelled) << row.what;
    ClearAnswer("exit");
    EXPECT_EQ(ReadFile(StoreFile("SK0001")), before) << row.what;
    // A wrong PIN costs a try and changes nothing else.
    Answer("current", "999999");
    EXPECT_EQ(row.call(), kPinIncorrect) << row.what;
    EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "5") << row.what;
    Answer("current", "123456");
    ClearCalls();
    EXPECT_EQ(row.call(), kOk) << row.what;
    EXPECT_EQ(Calls(), std::vector<std::string>{"current SK0001"}) << row.what;
    EXPECT_EQ(LastPrompt().rfind(row.prompt, 0), 0u) << row.what << ": " << LastPrompt();
    EXPECT_NE(ReadFile(StoreFile("SK0001")), before) << row.what;
  }
}

TEST_F(PinTest, ALockedKeyIsResetOnlyWithTheUsersApproval) {
  NewKey("SK0001");
  Answer("current", "999999");
  for (int i = 0; i < 6; ++i) d.VerifyPIN("SK0001");
  ASSERT_NE(PinInfo(d, "SK0001").find("\"locked\":true"), std::string::npos);
  ClearCalls();
  AnswerRaw("exit", "1");
  EXPECT_EQ(d.InitUKey("SK0001"), kPinCancelled);
  EXPECT_NE(PinInfo(d, "SK0001").find("\"locked\":true"), std::string::npos);
  ClearAnswer("exit");
  ASSERT_EQ(d.InitUKey("SK0001"), kOk);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"approve SK0001", "approve SK0001"}));
  EXPECT_EQ(LastPrompt().rfind("初始化软件UKey SK0001：", 0), 0u) << LastPrompt();
  EXPECT_NE(PinInfo(d, "SK0001").find("\"locked\":false"), std::string::npos);
}

// A store as drivers before scrypt wrote it: the PIN derived with
// PBKDF2-HMAC-SHA256 (100,000 iterations) and a pending key pair sealed under
// it.
std::string OldStore(EVP_PKEY* pending) {
  const std::string salt(16, '\x5A');
  const std::string pin = "123456";
  std::string derived(32, '\0');
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), 6, U(salt), 16, 100000, EVP_sha256(), 32,
                              reinterpret_cast<unsigned char*>(derived.data())),
            1);
  auto labelled = [&](std::string_view label) {
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), derived.data(), 32, U(label), label.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  };
  auto hex = [](std::string_view bytes) {
    std::string text;
    char two[3];
    for (unsigned char c : bytes) {
      std::snprintf(two, sizeof two, "%02X", c);
      text += two;
    }
    return text;
  };
  unsigned char* spki = nullptr;
  int spkiLength = i2d_PUBKEY(pending, &spki);
  std::string publicKey(reinterpret_cast<char*>(spki), static_cast<size_t>(spkiLength));
  OPENSSL_free(spki);
  // AES-256-GCM: nonce || ciphertext || tag, bound to the serial and pair.
  std::string kek = labelled("vasquill-softkey key encryption");
  std::string plain = PrivateKeyInfo(pending);
  std::string aad = "vasquill-softkey|SK0001|" + publicKey;
  std::string sealed(12 + plain.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int n = 0;
  const ossl::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(kek), out);
  EVP_EncryptUpdate(ctx.get(), nullptr, &n, U(aad), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), out + 12, &n, U(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
  std::string text = "vasquill-softkey-store 1\nserial=SK0001\ncreated=1765449600\nlabel=U0swMDAx\ncharset=UTF-8\n"
                     "language=zh_CN\npin.iterations=100000\npin.salt=" + hex(salt) +
                     "\npin.verifier=" + hex(labelled("vasquill-softkey pin verifier")) +
                     "\npin.tries=4\npin.default=1\npending.public=" + ToBase64(publicKey) +
                     "\npending.private=" + ToBase64(sealed) + "\n";
  unsigned char digest[32];
  SHA256(U(text), text.size(), digest);
  return text + "sha256=" + hex(std::string_view(reinterpret_cast<char*>(digest), 32)) + "\n";
}

TEST_F(PinTest, AStoreOfTheOldDerivationOpensAndMovesToScryptAtTheNextRightPin) {
  ossl::UniquePtr<EVP_PKEY> pending = NewSm2Key();
  fs::create_directories(store_);
  WriteFile(StoreFile("SK0001"), OldStore(pending.get()));
  // A wrong PIN leaves the old derivation (and costs a try).
  Answer("current", "999999");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);
  EXPECT_NE(ReadFile(StoreFile("SK0001")).find("\npin.iterations=100000\n"), std::string::npos);
  Answer("current", "123456");
  ASSERT_EQ(d.VerifyPIN("SK0001"), kOk);
  std::string moved = ReadFile(StoreFile("SK0001"));
  EXPECT_EQ(moved.find("pin.iterations"), std::string::npos);
  EXPECT_NE(moved.find("\npin.scrypt=65536,8,1\n"), std::string::npos);
  EXPECT_EQ(moved.find("pin.salt=5A5A5A5A"), std::string::npos);
  EXPECT_EQ(TriesLeft(PinInfo(d, "SK0001")), "6");
  EXPECT_NE(PinInfo(d, "SK0001").find("\"defaultPin\":true,\"cached\":true"), std::string::npos);
  // The pending pair was re-sealed: its certificate files, and it signs
  // with the PIN asked afresh.
  ossl::UniquePtr<X509_NAME> subject = MakeName({{"CN", "Old"}});
  ossl::UniquePtr<X509> cert = ca.Issue(pending.get(), subject.get(), -60, 86400);
  ASSERT_EQ(d.ImportX509Cert("SK0001", ToBase64(CertDer(cert.get())).c_str()), kOk);
  ASSERT_EQ(d.RemovePinCache(), kOk);
  std::string signature;
  ASSERT_EQ(SignData(d, "SK0001", &signature), kOk);
  EXPECT_TRUE(SignatureVerifies(cert.get(), "data", signature));
  Answer("current", "999999");
  EXPECT_EQ(d.VerifyPIN("SK0001"), kPinIncorrect);
}

TEST_F(PinTest, ZenityGetsPageTextsToShowAsTheyAre) {
  // A stand-in zenity on PATH that records its arguments, each ended by a
  // NUL and each call by one more, and answers the PIN.
  fs::path bin = temp_ / "bin";
  fs::create_directories(bin);
  WriteFile(bin / "zenity",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >>\"$SOFTKEY_TEST_ANSWERS/zenity\"\n"
            "printf '\\0' >>\"$SOFTKEY_TEST_ANSWERS/zenity\"\necho 123456\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  ossl::UniquePtr<X509> cert = Enrol("SK0001");
  ASSERT_EQ(d.SetLanguage("SK0001", "en"), kOk);
  ASSERT_EQ(d.RemovePinCache(), kOk);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  unsetenv("VASQUILL_SOFTKEY_ASKPASS");
  setenv("DISPLAY", ":0", 1);
  const std::string pageText = "a\\nb_c <b>x</b> &amp; \\\\ 100%";
  std::vector<char> out(1 << 20);
  int32_t len = static_cast<int32_t>(out.size());
  ASSERT_EQ(d.Sign("SK0001", 1, 0, "data", pageText.c_str(), out.data(), &len), kOk);  // PIN entry
  len = static_cast<int32_t>(out.size());
  ASSERT_EQ(d.Sign("SK0001", 1, 0, "data", pageText.c_str(), out.data(), &len), kOk);  // question
  setenv("PATH", oldPath.c_str(), 1);
  std::vector<std::vector<std::string>> calls;
  std::string recorded = ReadFile(answers_ / "zenity");
  std::vector<std::string> args;
  for (size_t at = 0, end; (end = recorded.find('\0', at)) != std::string::npos; at = end + 1) {
    if (end == at) {
      calls.push_back(args);
      args.clear();
    } else {
      args.push_back(recorded.substr(at, end - at));
    }
  }
  const std::string shown = "Sign with the soft key SK0001:\ndata\n(4 characters)\n\nThe page says: " + pageText;
  // The entry reads backslash escapes and mnemonics in its text: both doubled.
  std::string literal = "Sign with the soft key SK0001:\ndata\n(4 characters)\n\nThe page says: "
                        "a\\\\nb__c <b>x</b> &amp; \\\\\\\\ 100%\n\nPIN of the soft key SK0001";
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--entry", "--hide-text", "--title=Vasquill 软件UKey",
                                                "--text=" + literal}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"--question", "--no-markup", "--title=Vasquill 软件UKey",
                                                "--text=" + shown + "\n\nAllow the soft key SK0001 to do this?"}));
}

}  // namespace
}  // namespace softkey_test
