/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL. newGCM checks the key and puts a
 * copy into a shared const object; SealInto and OpenInto make a new cipher context per call, so no
 * cipher state carries over. Both keep OpenSSL's order of init, associated data, text and final,
 * with the tag read after the final when sealing but set before it when opening.
 */
#include "e2ee/gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <climits>

namespace brindlemo::e2ee {
namespace {

// Fetching the algorithm once avoids a provider lookup on every seal.
const EVP_CIPHER* Aes256Gcm() {
  // Initialised once even if several threads arrive together, and kept until the process ends. It
  // is null when OpenSSL cannot supply the cipher, so callers check.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Error OpenSslError(const char* step) {
  // Reports the oldest queued error, then empties the queue so that a leftover is not blamed for a
  // later failure.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(fmt::format("e2ee: {}: {}", step, buf));
}

// OpenSSL takes int lengths; chunks are far below 2 GiB but feed in slices anyway.
template <class F>
bool ForSlices(ByteView in, F&& f) {
  // 1 GiB fits an int. An input of 2.5 GiB takes three calls, at offsets 0, 1 GiB and 2 GiB.
  constexpr std::size_t kSlice = 1 << 30;
  std::size_t done = 0;
  do {
    std::size_t n = std::min(kSlice, in.size() - done);
    if (!f(in.data() + done, static_cast<int>(n), done)) return false;
    done += n;
  } while (done < in.size());
  return true;
}

}  // namespace

Gcm::~Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

Status Gcm::SealInto(ByteView nonce, ByteView ad, ByteView plain, std::uint8_t* out) const {
  const EVP_CIPHER* cipher = Aes256Gcm();
  if (cipher == nullptr) return OpenSslError("AES-256-GCM unavailable");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("cipher context");
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, key_.data(), nonce.data(), nullptr) != 1) {
    return OpenSslError("seal init");
  }
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return OpenSslError("seal associated data");
  }
  // GCM output is as long as its input, so each slice lands at its own offset. An empty plaintext
  // skips this step and yields the tag alone.
  bool ok = plain.empty() || ForSlices(plain, [&](const std::uint8_t* p, int n, std::size_t off) {
              return EVP_EncryptUpdate(ctx.get(), out + off, &len, p, n) == 1;
            });
  if (!ok) return OpenSslError("seal");
  if (EVP_EncryptFinal_ex(ctx.get(), out + plain.size(), &len) != 1) return OpenSslError("seal final");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plain.size()) != 1) {
    return OpenSslError("seal tag");
  }
  return Ok();
}

Status Gcm::OpenInto(ByteView nonce, ByteView ad, ByteView sealed, std::uint8_t* out) const {
  // Gives the same error as a failed tag, and keeps the body length below from wrapping.
  if (sealed.size() < kTagSize) return Error("authentication failed");
  const EVP_CIPHER* cipher = Aes256Gcm();
  if (cipher == nullptr) return OpenSslError("AES-256-GCM unavailable");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("cipher context");
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key_.data(), nonce.data(), nullptr) != 1) {
    return OpenSslError("open init");
  }
  int len = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) {
    return OpenSslError("open associated data");
  }
  ByteView body = sealed.first(sealed.size() - kTagSize);
  bool ok = body.empty() || ForSlices(body, [&](const std::uint8_t* p, int n, std::size_t off) {
              return EVP_DecryptUpdate(ctx.get(), out + off, &len, p, n) == 1;
            });
  if (!ok) return OpenSslError("open");
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return OpenSslError("open tag");
  }
  // The tag is compared here, after the plaintext has been written, so the contents of out count
  // only once this succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), out + body.size(), &len) != 1) {
    ERR_clear_error();
    // Never leave unauthenticated plaintext behind.
    OPENSSL_cleanse(out, body.size());
    return Error("authentication failed");
  }
  return Ok();
}

Result<std::shared_ptr<const Gcm>> newGCM(ByteView key) {
  // SealInto and OpenInto hand OpenSSL a bare pointer from which it reads 32 bytes, so the length
  // must be settled here.
  if (key.size() != kKeySize) return Error(fmt::format("e2ee: key must be 32 bytes, got {}", key.size()));
  std::array<std::uint8_t, kKeySize> k;
  std::copy(key.begin(), key.end(), k.begin());
  auto gcm = std::make_shared<const Gcm>(k);
  // The object has its own copy by now, wiped by its destructor; this clears the one on the stack.
  OPENSSL_cleanse(k.data(), k.size());
  return gcm;
}

}  // namespace brindlemo::e2ee
