#include "platform/digest/background_sha256.h"

#include <openssl/evp.h>

namespace zv::platform::digest {

BackgroundSha256::BackgroundSha256(std::size_t window) : blocks_(window) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
  thread_ = std::thread([this] { Run(); });
}

BackgroundSha256::~BackgroundSha256() {
  stop_();
  blocks_.Close();
  thread_.join();
}

bool BackgroundSha256::Feed(const zv::Context& ctx, Block block) {
  if (!block || block->empty()) return true;
  return blocks_.Put(ctx, std::move(block));
}

std::optional<std::string> BackgroundSha256::RawDigest(const zv::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (digest_) return digest_;
  blocks_.Close();
  digest_ = result_.Take(ctx);
  return digest_;
}

void BackgroundSha256::Run() {
  // OpenSSL fails only without memory or with a broken library: then there
  // is no digest, feeders are turned away and the digest's waiters get none.
  auto fail = [this] {
    blocks_.Close();
    result_.Close();
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail();
  while (auto block = blocks_.Take(stopCtx_)) {
    if (stopCtx_.Done()) return;  // dropped: nobody will ask for this digest
    if (EVP_DigestUpdate(md.get(), (*block)->data(), (*block)->size()) != 1) return fail();
  }
  if (stopCtx_.Done()) return;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return fail();
  result_.TryPut(std::string(reinterpret_cast<const char*>(out), n));
}

}  // namespace zv::platform::digest
