// A stand-in OpenSSL provider module named "fips" for the host's FIPS tests:
// built once to load (HYA_FIPS_LOADS=1) and once to fail its initialisation.
// It offers no algorithms.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>

namespace {

void Teardown(void*) {}

const OSSL_ALGORITHM* Query(void*, int, int* no_cache) {
  *no_cache = 0;
  return nullptr;
}

const OSSL_DISPATCH kTable[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(Teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(Query)},
    {0, nullptr},
};

}  // namespace

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                                  void** provctx) {
#if HYA_FIPS_LOADS
  *out = kTable;
  *provctx = nullptr;
  return 1;
#else
  (void)out;
  (void)provctx;
  return 0;
#endif
}
