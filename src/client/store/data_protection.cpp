/*
 * Encrypts and decrypts short texts with AES-256-GCM under one key kept in a file. Protect and
 * Unprotect both get the key through loadKeyLocked, which reads the file once and caches the key
 * under mu_; only Protect may create the file. Each then works on its own copy of the key outside
 * the lock and wipes it afterwards. The stored text is the marker followed by base64 of nonce,
 * ciphertext and tag, and the marker is authenticated along with the data.
 */
#include "client/store/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "utils/base64.h"

namespace brindlemo::client {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte fills two characters and two pads: 0x4D gives indexes 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when close failed, so the destructor cannot close a number the system may
    // already have given to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A write may take only part of the buffer, so this goes on from where it stopped and retries when
// a signal interrupts it.
Status WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

DataProtection::DataProtection(std::string dataFolder) : dataFolder_(std::move(dataFolder)) {}

DataProtection::~DataProtection() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::string DataProtection::KeyFilePath() const {
  return dataFolder_ + "/" + std::string(kKeyFileName);
}

Status DataProtection::loadKeyLocked(bool create) {
  if (key_) return Ok();
  const std::string path = KeyFilePath();

  // O_NOFOLLOW makes a symbolic link at this path an error other than ENOENT, so it is neither
  // followed nor replaced by a new key.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // Write the new key under a private name and link it into place: link
    // fails when another process got there first, and nobody ever sees a
    // half-written key file.
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
      return Error("making protection key: random generator failed");
    }
    uint8_t suffix[8];
    if (RAND_bytes(suffix, sizeof suffix) != 1) {
      return Error("making protection key: random generator failed");
    }
    std::string tmpName = path + ".tmp-";
    for (uint8_t b : suffix) tmpName += fmt::format("{:02x}", b);
    // O_EXCL together with the random suffix guarantees that this call made the file and shares it
    // with no other process.
    Fd out(::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return Error::FromErrno("creating protection key file " + tmpName, errno);
    }
    Status st = Ok();
    // The mode given to open is reduced by the umask; fchmod sets exactly 0600.
    if (::fchmod(out.get(), 0600) != 0) st = Error::FromErrno("setting mode of " + tmpName, errno);
    if (st.ok()) st = WriteAll(out.get(), fresh.data(), fresh.size());
    // The contents must reach the disk before the final name exists, or a crash could leave a key
    // file with missing data.
    if (st.ok() && ::fsync(out.get()) != 0) st = Error::FromErrno("syncing " + tmpName, errno);
    if (st.ok() && out.Close() != 0) st = Error::FromErrno("closing " + tmpName, errno);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!st.ok()) {
      ::unlink(tmpName.c_str());
      return st;
    }
    // errno is saved at once because the unlink that follows may overwrite it.
    int linkErr = ::link(tmpName.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(tmpName.c_str());
    // EEXIST means another process installed its key first. That key wins, and the one made here
    // is dropped.
    if (linkErr != 0 && linkErr != EEXIST) {
      return Error::FromErrno("installing protection key file " + path, linkErr);
    }
    if (linkErr == 0) {
      // Syncing the folder makes the new name itself survive a crash. This is best effort: a
      // failure does not stop the load.
      Fd dir(::open(dataFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() >= 0) ::fsync(dir.get());
    }
    // Reads back whatever is installed now, so processes racing to create the key all end up with
    // the same one.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return Error::FromErrno("opening protection key file " + path, errno);
  Fd in(fd);

  struct stat st {};
  // The checks use the open descriptor, not the path, so the file examined is the very file the
  // key is read from.
  if (::fstat(in.get(), &st) != 0) return Error::FromErrno("checking protection key file " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error("protection key file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return Error("protection key file " + path + " belongs to another user");
  if (st.st_size != static_cast<off_t>(sizeof(Key))) {
    return Error(fmt::format("protection key file {} has {} bytes, want {}", path, st.st_size, sizeof(Key)));
  }
  // Nobody but the user may read the key; put a loosened mode right.
  if ((st.st_mode & 077) != 0 && ::fchmod(in.get(), 0600) != 0) {
    return Error::FromErrno("restricting mode of protection key file " + path, errno);
  }
  Key key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t r = ::read(in.get(), key.data() + got, key.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("reading protection key file " + path, errno);
    if (r == 0) return Error("reading protection key file " + path + ": file is short");
    got += static_cast<size_t>(r);
  }
  // Cached for the life of the object; later changes to the key file are not noticed.
  key_ = key;
  OPENSSL_cleanse(key.data(), key.size());
  return Ok();
}

Result<std::string> DataProtection::Protect(std::string_view clear) {
  if (clear.empty()) return std::string();
  Key key;
  {
    std::lock_guard lock(mu_);
    if (Status st = loadKeyLocked(true); !st.ok()) return Wrap("protecting value", st.error());
    // Copied so that the encryption runs without holding mu_.
    key = *key_;
  }
  // Sized exactly, since GCM adds no padding: 5 clear bytes make 12 + 5 + 16 = 33 bytes, which
  // become 44 base64 characters after the 6 of the marker.
  std::vector<uint8_t> buf(kNonceSize + clear.size() + kTagSize);
  uint8_t* nonce = buf.data();
  uint8_t* ct = buf.data() + kNonceSize;
  uint8_t* tag = ct + clear.size();
  Status failed = Error("protecting value: encryption failed");
  // Every return after the key was copied goes through here, so the local copy is wiped on success
  // and failure alike.
  auto done = [&](Result<std::string> r) {
    OPENSSL_cleanse(key.data(), key.size());
    return r;
  };
  // GCM must never use a nonce twice with the same key, so each call draws a new one. Protecting
  // the same text twice therefore gives different results.
  if (RAND_bytes(nonce, kNonceSize) != 1) return done(failed.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output feeds the marker in as authenticated but unencrypted data;
  // Unprotect must pass the same bytes. The tag can be fetched only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kMarker.data()),
                        static_cast<int>(kMarker.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const uint8_t*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return done(failed.error());
  }
  return done(std::string(kMarker) + Base64Encode(buf.data(), buf.size()));
}

Result<std::string> DataProtection::Unprotect(std::string_view stored) {
  if (!IsProtected(stored)) return std::string(stored);
  auto decoded = utils::DecodeBase64Strict(stored.substr(kMarker.size()));
  // Anything below 28 bytes cannot hold a nonce and a tag, and the subtraction for `n` below would
  // wrap around.
  if (!decoded.ok() || decoded->size() < kNonceSize + kTagSize) {
    return Error("unprotecting value: malformed protected text");
  }
  const std::string& raw = *decoded;
  Key key;
  {
    std::lock_guard lock(mu_);
    // No key is created here: a new one could not decrypt a text made with another.
    if (Status st = loadKeyLocked(false); !st.ok()) return Wrap("unprotecting value", st.error());
    key = *key_;
  }
  const size_t n = raw.size() - kNonceSize - kTagSize;
  const uint8_t* nonce = reinterpret_cast<const uint8_t*>(raw.data());
  const uint8_t* ct = nonce + kNonceSize;
  uint8_t tag[kTagSize];
  std::copy(ct + n, ct + n + kTagSize, tag);
  std::string clear(n, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before EVP_DecryptFinal_ex, which is the step that compares it. Until that
  // succeeds, the bytes already written to `clear` are unverified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kMarker.data()),
                              static_cast<int>(kMarker.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(clear.data()), &len, ct,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(clear.data()) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Unverified output is wiped, not handed back, so a caller gets either the authenticated text
    // or an error.
    OPENSSL_cleanse(clear.data(), clear.size());
    return Error("unprotecting value: authentication failed (another user's or a damaged value)");
  }
  return clear;
}

}  // namespace brindlemo::client
