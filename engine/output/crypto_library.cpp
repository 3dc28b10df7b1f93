// OpenSSL's libcrypto, opened on the first call into it: only encrypted PDFs
// and the file identifier need it, and loading it at start-up costs every run
// as much as starting a bare process.  These are libcrypto's own functions,
// forwarded; the headers check every signature.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/loader/lazy_library.h"

namespace {

constinit tessara::loader::LazyLibrary crypto("libcrypto.so.3", "OpenSSL (PDF encryption)");

}  // namespace

#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(crypto, name, fallback, __VA_ARGS__)

extern "C" {

const EVP_MD* EVP_md5(void) { FORWARD(EVP_md5, nullptr); }
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  FORWARD(EVP_Digest, 0, data, count, md, size, type, impl);
}
int RAND_bytes(unsigned char* buf, int num) { FORWARD(RAND_bytes, 0, buf, num); }

}  // extern "C"
