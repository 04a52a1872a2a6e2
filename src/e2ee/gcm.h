#pragma once
// AES-256-GCM sealer/opener over one data key (standard 12-byte nonce,
// 16-byte tag), backed by OpenSSL.
//
// Holds only the key; every call builds its own cipher context, so one Gcm
// is shared by all pieces of a torrent and may be used from any thread at
// the same time.

#include <array>
#include <cstdint>
#include <memory>

#include "e2ee/bytes.h"
#include "utils/result.h"

namespace brindlemo::e2ee {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

class Gcm {
 public:
  explicit Gcm(const std::array<std::uint8_t, kKeySize>& key) : key_(key) {}
  ~Gcm();
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Seals `plain` into `out` (plain.size() + kTagSize bytes): ciphertext, then tag.
  Status SealInto(ByteView nonce, ByteView ad, ByteView plain, std::uint8_t* out) const;
  // Opens ciphertext+tag into `out` (sealed.size() - kTagSize bytes). Fails
  // with "authentication failed" when the tag does not verify.
  Status OpenInto(ByteView nonce, ByteView ad, ByteView sealed, std::uint8_t* out) const;

 private:
  std::array<std::uint8_t, kKeySize> key_;
};

// The sealer of a data key; a key of any length but 32 bytes fails with
// "e2ee: key must be 32 bytes, got %d".
Result<std::shared_ptr<const Gcm>> newGCM(ByteView key);

}  // namespace brindlemo::e2ee
