// A library that carries the SM module, used and then unloaded, leaves
// nothing of its own in the crypto library's process-wide state: keys made,
// duplicated and freed afterwards call none of its functions, and its engine
// is no longer in the engine list.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>

namespace {

bool Loaded(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Names of the engines in OpenSSL's list.
std::string EngineList() {
  std::string names;
  for (ENGINE* engine = ENGINE_get_first(); engine != nullptr; engine = ENGINE_get_next(engine)) {
    names += std::string(ENGINE_get_id(engine)) + " ";
  }
  return names;
}

TEST(SmUnload, NothingOfAnUnloadedCopyStaysInTheCryptoLibrary) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    void* library = dlopen(SM_UNLOADABLE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto use = reinterpret_cast<int (*)()>(dlsym(library, "sm_unloadable_use"));
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(use(), 1) << "cycle " << cycle;
    EXPECT_NE(EngineList().find("sm2 "), std::string::npos) << "cycle " << cycle;
    ASSERT_EQ(dlclose(library), 0);
    ASSERT_FALSE(Loaded(SM_UNLOADABLE_LIBRARY)) << "the library stayed loaded";

    EXPECT_EQ(EngineList().find("sm2 "), std::string::npos) << "cycle " << cycle;
    // Keys of the crypto library's own, freed and duplicated after the
    // unloading, through the old interface and through a key wrapper.
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(EC_KEY_generate_key(key), 1);
    EC_KEY* copy = EC_KEY_dup(key);
    EXPECT_NE(copy, nullptr);
    EC_KEY_free(copy);
    EC_KEY_free(key);
    EVP_PKEY* generated = EVP_EC_gen("P-256");
    ASSERT_NE(generated, nullptr);
    EVP_PKEY_free(generated);
  }
  EXPECT_EQ(ERR_peek_error(), 0ul);
}

}  // namespace
