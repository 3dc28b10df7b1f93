// OpenSSL's libcrypto, opened on the first call into it: only encrypted and
// signed PDFs need it, and loading it at start-up costs every run
// as much as starting a bare process.  These are libcrypto's own functions,
// forwarded; the headers check every signature.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

#include "platform/loader/lazy_library.h"

namespace {

// constinit makes the compiler initialize this object before any dynamic initialization runs, so a
// forwarded call made while other globals are being constructed still finds it already built. It
// holds the library's file name and a second descriptive string.
constinit tessara::loader::LazyLibrary crypto("libcrypto.so.3", "OpenSSL (PDF encryption and signing)");

}  // namespace

// The fallback sits between the function name and its arguments. Void functions pass an empty
// fallback, as in the calls for X509_free and ERR_clear_error.
#define FORWARD(name, fallback, ...) TESSARA_LAZY_CALL(crypto, name, fallback, __VA_ARGS__)

extern "C" {

const EVP_MD* EVP_md5(void) { FORWARD(EVP_md5, nullptr); }
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
  // OpenSSL's int results here are 1 on success, so a fallback of 0 reads to callers as an
  // ordinary failure.
  FORWARD(EVP_Digest, 0, data, count, md, size, type, impl);
}
const EVP_MD* EVP_sha256(void) { FORWARD(EVP_sha256, nullptr); }
const EVP_MD* EVP_sha384(void) { FORWARD(EVP_sha384, nullptr); }
const EVP_MD* EVP_sha512(void) { FORWARD(EVP_sha512, nullptr); }
const EVP_CIPHER* EVP_aes_128_cbc(void) { FORWARD(EVP_aes_128_cbc, nullptr); }
const EVP_CIPHER* EVP_aes_256_cbc(void) { FORWARD(EVP_aes_256_cbc, nullptr); }
const EVP_CIPHER* EVP_aes_256_ecb(void) { FORWARD(EVP_aes_256_ecb, nullptr); }
// The context from EVP_CIPHER_CTX_new must go back through EVP_CIPHER_CTX_free below, so both ends
// of its life pass through the same loaded library.
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { FORWARD(EVP_CIPHER_CTX_new, nullptr); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) { FORWARD(EVP_CIPHER_CTX_free, , c); }
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* c, int pad) { FORWARD(EVP_CIPHER_CTX_set_padding, 0, c, pad); }
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv) {
  FORWARD(EVP_EncryptInit_ex, 0, ctx, type, impl, key, iv);
}
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
  FORWARD(EVP_EncryptUpdate, 0, ctx, out, outl, in, inl);
}
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  FORWARD(EVP_EncryptFinal_ex, 0, ctx, out, outl);
}
// RAND_bytes returns 1 only when the whole buffer was filled. A 0 means the bytes cannot be used.
int RAND_bytes(unsigned char* buf, int num) { FORWARD(RAND_bytes, 0, buf, num); }

// Signing: certificates and keys from PKCS#12 or PEM, detached CMS.
BIO* BIO_new_mem_buf(const void* buf, int len) { FORWARD(BIO_new_mem_buf, nullptr, buf, len); }
// BIO_free returns 1 when the BIO was freed, so its fallback of 0 matches its own failure result.
int BIO_free(BIO* a) { FORWARD(BIO_free, 0, a); }
PKCS12* d2i_PKCS12_bio(BIO* bp, PKCS12** p12) { FORWARD(d2i_PKCS12_bio, nullptr, bp, p12); }
int PKCS12_verify_mac(PKCS12* p12, const char* pass, int passlen) {
  FORWARD(PKCS12_verify_mac, 0, p12, pass, passlen);
}
int PKCS12_parse(PKCS12* p12, const char* pass, EVP_PKEY** pkey, X509** cert, STACK_OF(X509) * *ca) {
  FORWARD(PKCS12_parse, 0, p12, pass, pkey, cert, ca);
}
void PKCS12_free(PKCS12* a) { FORWARD(PKCS12_free, , a); }
X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) {
  FORWARD(PEM_read_bio_X509, nullptr, bp, x, cb, u);
}
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bp, EVP_PKEY** x, pem_password_cb* cb, void* u) {
  FORWARD(PEM_read_bio_PrivateKey, nullptr, bp, x, cb, u);
}
int X509_check_private_key(const X509* x509, const EVP_PKEY* pkey) {
  FORWARD(X509_check_private_key, 0, x509, pkey);
}
void X509_free(X509* a) { FORWARD(X509_free, , a); }
void EVP_PKEY_free(EVP_PKEY* pkey) { FORWARD(EVP_PKEY_free, , pkey); }
CMS_ContentInfo* CMS_sign(X509* signcert, EVP_PKEY* pkey, STACK_OF(X509) * certs, BIO* data, unsigned int flags) {
  FORWARD(CMS_sign, nullptr, signcert, pkey, certs, data, flags);
}
// i2d_CMS_ContentInfo returns the encoded length, which can be 0, and a negative value on failure.
// That is why this fallback is -1, not 0.
int i2d_CMS_ContentInfo(const CMS_ContentInfo* a, unsigned char** out) {
  FORWARD(i2d_CMS_ContentInfo, -1, a, out);
}
void CMS_ContentInfo_free(CMS_ContentInfo* a) { FORWARD(CMS_ContentInfo_free, , a); }
// The typed sk_X509_* helpers from safestack.h call these untyped OPENSSL_sk_* functions.
// Forwarding these three therefore also covers the certificate-chain stacks passed to CMS_sign and
// PKCS12_parse.
OPENSSL_STACK* OPENSSL_sk_new_null(void) { FORWARD(OPENSSL_sk_new_null, nullptr); }
int OPENSSL_sk_push(OPENSSL_STACK* st, const void* data) { FORWARD(OPENSSL_sk_push, 0, st, data); }
void OPENSSL_sk_pop_free(OPENSSL_STACK* st, void (*func)(void*)) { FORWARD(OPENSSL_sk_pop_free, , st, func); }
// 0 means no error is queued, so the fallback reports an empty error queue.
unsigned long ERR_peek_last_error(void) { FORWARD(ERR_peek_last_error, 0UL); }
void ERR_clear_error(void) { FORWARD(ERR_clear_error, ); }

}  // extern "C"
