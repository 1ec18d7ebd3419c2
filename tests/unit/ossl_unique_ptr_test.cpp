#include "ossl/unique_ptr.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

namespace {

// Counts, in the int its callback argument points to, the BIOs freed.
long CountFrees(BIO* bio, int operation, const char*, size_t, int, long, int result, size_t*) {
  if (operation == BIO_CB_FREE) ++*reinterpret_cast<int*>(BIO_get_callback_arg(bio));
  return result;
}

// An owned BIO is the head of whatever was pushed onto it: a filter over a
// memory BIO owns the memory BIO too.
TEST(OsslUniquePtr, FreesEveryBioOfAChain) {
  for (int length : {1, 2, 3}) {
    int frees = 0;
    {
      ossl::UniquePtr<BIO> chain(BIO_new(BIO_s_mem()));
      for (int i = 1; i < length; ++i) chain.reset(BIO_push(BIO_new(BIO_f_base64()), chain.release()));
      for (BIO* bio = chain.get(); bio != nullptr; bio = BIO_next(bio)) {
        BIO_set_callback_ex(bio, CountFrees);
        BIO_set_callback_arg(bio, reinterpret_cast<char*>(&frees));
      }
    }
    EXPECT_EQ(frees, length) << "a chain of " << length;
  }
}

}  // namespace
