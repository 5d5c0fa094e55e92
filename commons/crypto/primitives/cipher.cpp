#include "commons/crypto/primitives/cipher.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace zv::commons::crypto::primitives {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths; larger inputs go through in slices of this size.
constexpr size_t kSlice = size_t{1} << 30;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The last OpenSSL error as text, for failures that only a broken library or
// an exhausted process can cause.
Error OpenSslError(std::string_view op) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return Error(fmt::format("{}: {}", op, buf));
}

const EVP_CIPHER* GcmCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

const EVP_CIPHER* CbcCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// Runs EVP_CipherUpdate over `in` into `out` (same length), slice by slice.
bool UpdateAll(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  out.resize(in.size());
  size_t done = 0;
  while (done < in.size()) {
    size_t n = std::min(kSlice, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, Bytes(out) + done, &written, Bytes(in) + done,
                         static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  return true;
}

// Prepares a GCM context for the key and nonce; `encrypt` picks the direction.
Result<CipherCtx> NewGcm(std::string_view key, std::string_view nonce, bool encrypt) {
  if (auto st = CheckAesKey(key); !st) return Fail(st.error());
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Error(fmt::format("crypto/cipher: incorrect nonce length given to GCM: {}",
                                  nonce.size())));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslError("aes-gcm"));
  int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), enc) != 1) {
    return Fail(OpenSslError("aes-gcm"));
  }
  return ctx;
}

}  // namespace

Status CheckAesKey(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return Ok();
  return Fail(Error(fmt::format("crypto/aes: invalid key size {}", key.size()),
                    ErrorKind::kInvalidArgument));
}

std::string Sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(Bytes(data), data.size(), Bytes(digest));
  return digest;
}

Result<std::string> RandomBytes(size_t size) {
  std::string out(size, '\0');
  if (size > INT_MAX || RAND_bytes(Bytes(out), static_cast<int>(size)) != 1) {
    return Fail(OpenSslError("reading random bytes"));
  }
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext) {
  auto ctx = NewGcm(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  std::string out;
  int tail = 0;
  unsigned char scratch[2 * kAesBlockSize];  // Final writes nothing without padding
  if (!UpdateAll(ctx->get(), plaintext, out) ||
      EVP_CipherFinal_ex(ctx->get(), scratch, &tail) != 1) {
    return Fail(OpenSslError("aes-gcm seal"));
  }
  std::string tag(kGcmTagSize, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          Bytes(tag)) != 1) {
    return Fail(OpenSslError("aes-gcm seal"));
  }
  out += tag;
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  auto ctx = NewGcm(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  if (sealed.size() < kGcmTagSize) return Fail(Error(std::string(kAuthFailedText)));
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  std::string out;
  int tail = 0;
  unsigned char scratch[2 * kAesBlockSize];  // Final writes nothing without padding
  if (!UpdateAll(ctx->get(), ciphertext, out) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          Bytes(tag)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(OpenSslError("aes-gcm open"));
  }
  if (EVP_CipherFinal_ex(ctx->get(), scratch, &tail) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail(Error(std::string(kAuthFailedText)));
  }
  return out;
}

Result<std::string> AesCbcDecryptBlocks(std::string_view key, std::string_view iv,
                                        std::string_view ciphertext) {
  if (auto st = CheckAesKey(key); !st) return Fail(st.error());
  if (iv.size() != kAesBlockSize) {
    return Fail(Error("cipher.NewCBCDecrypter: IV length must equal block size"));
  }
  if (ciphertext.size() % kAesBlockSize != 0) {
    return Fail(Error("crypto/cipher: input not full blocks"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSslError("aes-cbc"));
  std::string out;
  int tail = 0;
  unsigned char scratch[2 * kAesBlockSize];  // Final writes nothing without padding
  if (EVP_CipherInit_ex(ctx.get(), CbcCipher(key.size()), nullptr, Bytes(key), Bytes(iv), 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || !UpdateAll(ctx.get(), ciphertext, out) ||
      EVP_CipherFinal_ex(ctx.get(), scratch, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(OpenSslError("aes-cbc"));
  }
  return out;
}

}  // namespace zv::commons::crypto::primitives
