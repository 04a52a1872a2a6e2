/*
 * Builds the paths under one data folder, makes the folders on demand, and moves metainfo bytes in
 * and out of them. StoreTorrentInfo and GetTorrentMetaInfo share nothing but the file name that
 * GetTorrentFilePath derives from the info hash. Opening and closing the completion store go
 * through the same once flag, so whichever runs first settles the outcome for the life of the
 * object. Both storage getters pass through that opening before they describe a file storage. The
 * key fragment functions are pure and touch none of this state.
 */
#include "client/store/storage_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "torrentclient/sqlite_piece_completion.h"
#include "utils/environment.h"

namespace fs = std::filesystem;

namespace brindlemo::client {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Walks the path from its root, so "/a/b/c" is tried as "/", "/a", "/a/b" and "/a/b/c". Folders
// that already exist are skipped and keep the mode they had.
Status MakeDirs(const std::string& dir, fs::perms mode) {
  std::error_code ec;
  fs::path p(dir);
  // Create parents one by one so every new folder gets the mode.
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (fs::exists(cur, ec)) continue;
    // A false return without an error code means someone else created the folder between the check
    // and this call, which counts as success.
    if (!fs::create_directory(cur, ec) && ec) return Error::FromCode("mkdir " + cur.string(), ec);
    fs::permissions(cur, mode, fs::perm_options::replace, ec);
  }
  // The loop accepts anything that exists, so a regular file in the last position gets this far
  // and is turned down here.
  if (!fs::is_directory(p, ec)) return Error("mkdir " + dir + ": not a directory");
  return Ok();
}

}  // namespace

std::string PieceCompletionDir(const std::string& data_dir, const std::string& env_name) {
  utils::Environment env;
  env.Name = env_name;
  return env.PieceCompletionDir(data_dir);
}

// Keeps unread bits at the low end of acc and emits six at a time. The bits pushed out of the top
// of the 32-bit accumulator have already been emitted, so the overflow is harmless. The single
// byte 0xff gives 63 ('_') and leaves two bits.
std::string EncodeKeyFragment(std::string_view key) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : key) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the remainder with zero bits on the right: for that 0xff byte, two bits shifted by four
  // make 48, so the result is "_w". A 32-byte key ends with four bits left over, which makes
  // character 43.
  if (bits > 0) out.push_back(kUrlAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Reverses EncodeKeyFragment, and accepts just one spelling of each key. The checks run in order:
// alphabet, canonical ending, then length. "=" is outside the alphabet and fails as an illegal
// byte.
Result<std::string> DecodeKeyFragment(std::string_view fragment) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < fragment.size(); ++i) {
    char c = fragment[i];
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) {
      return Error("decoding key fragment: illegal base64 data at input byte " + std::to_string(i));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone trailing character (6 bits) or non-zero leftover bits is not
  // canonical unpadded base64.
  if (fragment.size() % 4 == 1 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) {
    return Error("decoding key fragment: illegal base64 data at input byte " + std::to_string(fragment.size() - 1));
  }
  // Only 43 characters can pass: they carry 258 bits, which is 32 bytes plus two zero bits. An
  // empty fragment decodes to 0 bytes and fails here.
  if (out.size() != 32) return Error("key fragment is " + std::to_string(out.size()) + " bytes, expected 32");
  return out;
}

StorageLayout::StorageLayout(std::string data_dir, std::string env_name, utils::Entry log)
    : data_dir_(std::move(data_dir)), env_name_(std::move(env_name)), log_(std::move(log)) {}

Result<std::shared_ptr<torrentclient::PieceCompletionStore>> StorageLayout::PieceCompletion() {
  // The lambda returns normally on failure too, which marks the flag as done. A failed opening is
  // therefore remembered and reported to each later caller instead of being tried again.
  std::call_once(pieceCompletionOnce_, [this] {
    std::string dir = PieceCompletionDir(data_dir_, env_name_);
    auto made = MakeDirs(dir, fs::perms::owner_all);
    if (!made.ok()) {
      pieceCompletionErr_ = made.error();
      return;
    }
    auto store = torrentclient::OpenSqlitePieceCompletion(dir);
    if (!store.ok()) {
      pieceCompletionErr_ = store.error();
      return;
    }
    pieceCompletion_ = *store;
  });
  if (pieceCompletionErr_) return *pieceCompletionErr_;
  return pieceCompletion_;
}

Status StorageLayout::closePieceCompletion() {
  // Only a store that was opened is closed; a later request sees it closed.
  bool opened = false;
  // If nothing was opened yet, this uses up the flag so that no store can be opened afterwards. If
  // an opening is under way in another thread, call_once waits for it, which makes reading
  // pieceCompletion_ below well ordered.
  std::call_once(pieceCompletionOnce_, [this] { pieceCompletionErr_ = Error("piece completion store is closed"); });
  opened = pieceCompletion_ != nullptr;
  if (!opened) return Ok();
  return pieceCompletion_->Close();
}

std::string StorageLayout::TorrentFolder() {
  std::string dir = data_dir_ + "/torrents";
  auto made = MakeDirs(dir, fs::perms::owner_all);
  if (!made.ok()) {
    log_.Errorf("creating torrent folder: {}", made.error().Text());
    return "";
  }
  return dir;
}

std::string StorageLayout::GetTorrentFilePath(const std::string& info_hash_hex) {
  std::string folder = TorrentFolder();
  std::string name = info_hash_hex + ".torrent";
  return folder.empty() ? name : folder + "/" + name;
}

Result<std::string> StorageLayout::GetTorrentMetaInfo(const std::string& info_hash_hex) {
  std::string path = GetTorrentFilePath(info_hash_hex);
  std::error_code ec;
  // An empty hash would name the file ".torrent", so it is refused before the lookup. A failing
  // stat also gives false and ends as "not found".
  if (info_hash_hex.empty() || !fs::is_regular_file(path, ec)) return Error("torrent file not found: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("opening torrent file " + path, errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status StorageLayout::StoreTorrentInfo(const std::string& info_hash_hex, const torrentclient::Torrent* torrent,
                                       const utils::Entry& share_log, const std::string& file_name) {
  if (torrent == nullptr) return Error("no torrent");
  std::string path = GetTorrentFilePath(info_hash_hex);
  // The mode applies only when the file is created; an existing file is truncated and keeps its
  // own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    auto err = Error::FromErrno("open " + path, errno);
    share_log.Errorf("opening torrent file: {}", err.Text());
    return err;
  }
  auto meta = torrent->MetaInfo();
  Status result = Ok();
  if (!meta.ok()) {
    result = meta.error();
  } else {
    const std::string& bytes = *meta;
    size_t off = 0;
    while (off < bytes.size()) {
      // write may take fewer bytes than offered, so the loop moves on by what was accepted. A
      // signal before any byte was written gives EINTR and simply repeats the call.
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Error::FromErrno("write " + path, errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  if (!result.ok()) {
    share_log.Errorf("writing torrent file: {}", result.error().Text());
    ::close(fd);
    return result;
  }
  share_log.Debugf("Wrote torrent file for {}: {}", file_name, path);
  // Some file systems report a failed write only at close, so its result decides success here. On
  // the error path above, the earlier error is the one worth returning.
  if (::close(fd) != 0) return Error::FromErrno("close " + path, errno);
  return Ok();
}

Result<torrentclient::StorageChoice> StorageLayout::getStorage(const std::string& folder, bool part_files,
                                                               bool read_only) {
  if (folder.empty()) {
    log_.Error("path is empty");
    return Error("path is empty");
  }
  // The store is not passed on to the file storage; opening it here makes a download or seed fail
  // early when completion cannot be recorded.
  auto store = PieceCompletion();
  if (!store.ok()) return store.error();
  return torrentclient::StorageChoice(torrentclient::FileStorage{folder, part_files, read_only});
}

Result<torrentclient::StorageChoice> StorageLayout::GetStorageForDownloading(const std::string& folder) {
  log_.Debugf("GetStorageForDownloading. path: {}", folder);
  return getStorage(folder, true, false);
}

Result<torrentclient::StorageChoice> StorageLayout::GetStorageForSeed(const std::string& folder) {
  log_.Debugf("Creating storage for seeding at {} ", folder);
  return getStorage(folder, false, true);
}

}  // namespace brindlemo::client
