#pragma once
// Per-user protection of secrets at rest: protect and unprotect a text so
// that only the same user can read it back.
//
// This is the Linux stand-in for the platform's per-user data protection:
// AES-256-GCM under a random 32-byte key kept in a file of the data folder
// that only the user can read (mode 0600), made the first time a value is
// protected. Protected texts begin with kMarker, which no clear value this
// program stores begins with (JSON, URL-safe base64, peer ids), so clear
// values that older versions wrote are recognised and read unchanged.
//
// Owned by the database handler (or whoever makes one); safe from any thread.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace brindlemo::client {

class DataProtection {
 public:
  // Texts starting with this are protected; anything else is clear.
  static constexpr std::string_view kMarker = "!brp1!";
  // The key file's name inside the data folder.
  static constexpr std::string_view kKeyFileName = "protection.key";

  // `dataFolder` holds (or will hold) the key file.
  explicit DataProtection(std::string dataFolder);
  ~DataProtection();
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;

  static bool IsProtected(std::string_view stored) { return stored.starts_with(kMarker); }

  // The protected form of `clear`: kMarker followed by base64 of
  // nonce | ciphertext | tag. The empty text stays empty (nothing to hide).
  // Makes the key file when it does not exist yet.
  Result<std::string> Protect(std::string_view clear);
  // The clear form of a stored text: texts without kMarker are returned as
  // they are; protected ones are decrypted and authenticated. Never makes a
  // key: without the key file a protected text cannot be read.
  Result<std::string> Unprotect(std::string_view stored);

  std::string KeyFilePath() const;

 private:
  using Key = std::array<uint8_t, 32>;
  // Loads the key, making the key file first when `create` is set.
  // Requires mu_.
  Status loadKeyLocked(bool create);

  const std::string dataFolder_;

  std::mutex mu_;
  // Guarded by mu_: the key once loaded from (or written to) the key file.
  std::optional<Key> key_;
};

}  // namespace brindlemo::client
