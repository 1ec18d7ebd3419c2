// The engine "sm2" and the key wrapper bound to it.

#include <openssl/err.h>

#include "sm/sm2_binding.h"
#include "sm/sm_internal.h"

namespace {

const int sm2_nids[] = {EVP_PKEY_EC};

// Each engine holds one operation method of its own, made with the engine.
// OpenSSL frees the methods an engine hands out when it destroys the engine,
// so the method must neither be shared between engines nor made anew for
// every lookup (it would leak).
int MethodIndex() {
  static const sm::detail::ExDataIndex index(CRYPTO_EX_INDEX_ENGINE, nullptr, nullptr);
  return index.get();
}

int pkey_meths(ENGINE* engine, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  if (method == nullptr) {
    if (nids != nullptr) *nids = sm2_nids;
    return static_cast<int>(sizeof sm2_nids / sizeof sm2_nids[0]);
  }
  *method = nid == EVP_PKEY_EC
                ? static_cast<EVP_PKEY_METHOD*>(ENGINE_get_ex_data(engine, MethodIndex()))
                : nullptr;
  return *method != nullptr ? 1 : 0;
}

int EngineNoop(ENGINE* /*engine*/) { return 1; }

// The engines of this copy of the module in OpenSSL's engine list are taken
// out of it when the copy goes away, as its extra-data indexes are given back:
// neither the list nor the table of key-method engines (which ENGINE_by_id
// fills with every engine of the list) may keep their functions past the
// unloading of a library that carries the module.
class EngineListEntries {
 public:
  EngineListEntries() = default;
  ~EngineListEntries() {
    ENGINE* engine = ENGINE_get_first();
    while (engine != nullptr) {
      if (ENGINE_get_pkey_meths(engine) == pkey_meths) {
        ENGINE_unregister_pkey_meths(engine);
        ENGINE_remove(engine);
        ENGINE_free(engine);
        engine = ENGINE_get_first();
      } else {
        engine = ENGINE_get_next(engine);  // releases the reference to the one before
      }
    }
  }
  EngineListEntries(const EngineListEntries&) = delete;
  EngineListEntries& operator=(const EngineListEntries&) = delete;
};

}  // namespace

extern "C" {

ENGINE* engine_sm2(void) {
  const int index = MethodIndex();
  if (index < 0) return nullptr;
  ossl::UniquePtr<ENGINE> engine(ENGINE_new());
  if (!engine || ENGINE_set_id(engine.get(), "sm2") != 1 ||
      ENGINE_set_name(engine.get(), "sm2 support") != 1 ||
      ENGINE_set_init_function(engine.get(), EngineNoop) != 1 ||
      ENGINE_set_finish_function(engine.get(), EngineNoop) != 1 ||
      ENGINE_set_destroy_function(engine.get(), EngineNoop) != 1 ||
      ENGINE_set_pkey_meths(engine.get(), pkey_meths) != 1) {
    return nullptr;
  }
  ossl::UniquePtr<EVP_PKEY_METHOD> method(sm2_pmeth_new());
  if (!method || ENGINE_set_ex_data(engine.get(), index, method.get()) != 1) return nullptr;
  method.release();  // the engine's now: OpenSSL frees it with the engine
  return engine.release();
}

void ENGINE_load_sm2(void) {
  const ossl::UniquePtr<ENGINE> engine(engine_sm2());
  if (!engine) return;
  static EngineListEntries entries;
  ENGINE_add(engine.get());
  ERR_clear_error();
}

EVP_PKEY* EVP_PKEY_SM2_init(EC_KEY* key) {
  ossl::UniquePtr<EC_KEY> owned(key);
  if (!owned) return nullptr;
  ossl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  if (!pkey || EVP_PKEY_assign_EC_KEY(pkey.get(), owned.get()) != 1) return nullptr;
  owned.release();  // the wrapper's now
  // The wrapper takes its own reference to a new engine; it is released
  // with the wrapper.
  const ossl::UniquePtr<ENGINE> engine(engine_sm2());
  if (!engine || EVP_PKEY_set1_engine(pkey.get(), engine.get()) != 1) return nullptr;
  return pkey.release();
}

void EVP_sm2_cleanup(void) {}

}  // extern "C"
