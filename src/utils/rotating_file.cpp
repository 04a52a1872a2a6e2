/*
 * Writes log bytes through one open descriptor and, on a second thread, compresses and deletes the
 * backups that rotation leaves behind. Write opens or rotates the file first when needed, and both
 * raise a flag for the worker. mu_ guards the descriptor and its byte count, mill_mu_ the worker's
 * flags. The two sides share no list of backups: the worker reads the folder afresh on each run
 * and recognises backups by the stamp in their names.
 */
#include "utils/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace brindlemo::utils {
namespace {

constexpr char kBackupTimeFormatExample[] = "2006-01-02T15-04-05.000";
constexpr size_t kBackupStampLen = sizeof(kBackupTimeFormatExample) - 1;
constexpr char kCompressSuffix[] = ".gz";

struct NameParts {
  std::string dir;
  std::string prefix;  // base name without extension, followed by "-"
  std::string ext;
};

// Splits at the last slash and then at the last dot, so /data/app.log gives /data, app- and .log.
// The dash keeps the live file out of the backup list, since app.log does not begin with app-.
NameParts SplitName(const std::string& filename) {
  NameParts p;
  auto slash = filename.rfind('/');
  std::string base;
  if (slash == std::string::npos) {
    p.dir = ".";
    base = filename;
  } else {
    p.dir = slash == 0 ? "/" : filename.substr(0, slash);
    base = filename.substr(slash + 1);
  }
  auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

std::string BackupStamp(SystemTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds towards the past, which keeps the millisecond part between 0 and 999 even before
  // 1970: -1 ms becomes second -1 and 999 ms.
  auto secs = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Orders backup stamps by the time they name; false when `s` is no stamp.
bool ParseStamp(std::string_view s, std::int64_t* key) {
  if (s.size() != kBackupStampLen) return false;
  int y, mo, d, h, mi, se, ms;
  char tail;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7) {
    return false;
  }
  // %2d also takes a single digit and skips blanks, so the separators must be checked by position
  // too.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return false;
  *key = ((((((static_cast<std::int64_t>(y) * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + se) * 1000) + ms;
  return true;
}

struct Backup {
  // Mixed-radix number from ParseStamp, good for ordering only and not a time: it starts from year
  // * 13 + month, so 2006-01 begins as 26079 and 2006-02 as 26080.
  std::int64_t stamp;
  std::string name;  // file name inside the folder
};

// Backups of the log file in its folder, newest first.
std::vector<Backup> ListBackups(const NameParts& parts) {
  std::vector<Backup> out;
  DIR* dir = opendir(parts.dir.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    std::string full = parts.dir + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.rfind(parts.prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(parts.prefix.size());
    // With .log the endings tried are .log and .log.gz. Without an extension the first is empty
    // and fits every name, but a .gz name then fails the stamp's length check and matches with the
    // second.
    for (const std::string& suffix : {parts.ext, parts.ext + kCompressSuffix}) {
      if (rest.size() >= suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
        std::int64_t key;
        if (ParseStamp(rest.substr(0, rest.size() - suffix.size()), &key)) {
          out.push_back({key, name});
          break;
        }
      }
    }
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Writes `src` gzip-compressed to `dst` with the same mode and removes `src`.
Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::FromErrno("failed to open log file", errno);
  struct stat st {};
  if (fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return Error::FromErrno("failed to stat log file", err);
  }
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Error::FromErrno("failed to open compressed log file", err);
  }
  // On success gz owns out, and gzclose closes both; only when gzdopen fails must out be closed
  // here.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return Error("failed to start compression of log file");
  }
  std::vector<char> buf(64 * 1024);
  Status status;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Error::FromErrno("failed to read log file", errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      status = Error("failed to write compressed log file");
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so its failure counts like a failed write. An
  // earlier error is kept, and src is removed only after this succeeds, so a failed compression
  // leaves the plain backup for the next run.
  if (gzclose(gz) != Z_OK && status.ok()) status = Error("failed to finish compressed log file");
  if (!status.ok()) {
    ::unlink(dst.c_str());
    return status;
  }
  if (::unlink(src.c_str()) != 0) return Error::FromErrno("failed to remove log file", errno);
  return Ok();
}

}  // namespace

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  auto slash = dir.find_last_not_of('/');
  if (slash != std::string::npos) {
    // Starting the search at the last character that is no slash skips trailing ones: /data/logs/
    // gives the parent /data. A slash at position 0 ends the recursion, since the root needs no
    // creating.
    auto parent_end = dir.rfind('/', slash);
    if (parent_end != std::string::npos && parent_end > 0) BR_TRY(MakeDirs(dir.substr(0, parent_end), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno("mkdir " + dir, errno);
  return Ok();
}

RotatingFile::RotatingFile(RotatingFileOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : Clock::Real()) {
  mill_thread_ = std::thread([this] { MaintenanceLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    // Set under the lock, or the worker could test its condition, miss the notification and sleep
    // on, and join would never return.
    std::lock_guard lock(mill_mu_);
    stopping_ = true;
  }
  mill_cv_.notify_all();
  mill_thread_.join();
  std::lock_guard lock(mu_);
  CloseLocked();
}

Status RotatingFile::Open() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return Ok();
  return OpenExistingOrNew(0);
}

Result<size_t> RotatingFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto len = static_cast<std::int64_t>(bytes.size());
  if (len > options_.max_size_bytes) {
    return Error(fmt::format("write length {} exceeds maximum file size {}", len, options_.max_size_bytes));
  }
  // On opening, the limit is reached at equality, below only beyond it: with a maximum of 100 and
  // 90 bytes present, a 10-byte write rotates a file being opened but is still added to one
  // already open.
  if (fd_ < 0) BR_TRY(OpenExistingOrNew(bytes.size()));
  if (size_ + len > options_.max_size_bytes) BR_TRY(RotateLocked());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Earlier passes may have stored part of the bytes, and size_ must count them to keep
      // matching the file.
      size_ += static_cast<std::int64_t>(done);
      return Error::FromErrno("write " + options_.filename, err);
    }
    done += static_cast<size_t>(n);
  }
  size_ += len;
  return done;
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

Status RotatingFile::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
  return Ok();
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The old descriptor is closed first because OpenNew overwrites fd_. If OpenNew fails, fd_ stays
// -1 and the next write tries to open the file again.
Status RotatingFile::RotateLocked() {
  CloseLocked();
  BR_TRY(OpenNew());
  RequestMaintenance();
  return Ok();
}

Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestMaintenance();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error::FromErrno("error getting log file info", errno);
  }
  if (st.st_size + static_cast<std::int64_t>(write_len) >= options_.max_size_bytes) return RotateLocked();
  int fd = ::open(options_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // start afresh rather than lose lines
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingFile::OpenNew() {
  const NameParts parts = SplitName(options_.filename);
  auto made = MakeDirs(parts.dir, 0700);
  if (!made.ok()) return Wrap("can't make directories for new logfile", made.error());
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = parts.dir + "/" + parts.prefix + BackupStamp(clock_.Now()) + parts.ext;
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      return Error::FromErrno("can't rename log file", errno);
    }
  }
  int fd = ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("can't open new logfile", errno);
  fd_ = fd;
  size_ = 0;
  return Ok();
}

void RotatingFile::RequestMaintenance() {
  if (options_.max_backups == 0 && !options_.compress) return;
  {
    std::lock_guard lock(mill_mu_);
    // A flag and not a count: requests made during a run merge into one more run, which is enough
    // as it lists the folder again.
    mill_requested_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFile::WaitForMaintenance() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [this] { return !mill_requested_ && !mill_running_; });
}

void RotatingFile::MaintenanceLoop() {
  std::unique_lock lock(mill_mu_);
  for (;;) {
    mill_cv_.wait(lock, [this] { return mill_requested_ || stopping_; });
    if (!mill_requested_) return;  // stopping with nothing left to do
    // Cleared before the run, so that a request arriving during it leads to another. mill_running_
    // is set under the same lock, which leaves WaitForMaintenance no moment when both are false
    // too early.
    mill_requested_ = false;
    mill_running_ = true;
    lock.unlock();
    Maintain();
    lock.lock();
    mill_running_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::Maintain() {
  const NameParts parts = SplitName(options_.filename);
  std::vector<Backup> files = ListBackups(parts);
  std::vector<std::string> remove;
  std::vector<std::string> compress;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < files.size()) {
    // A backup and its compressed copy count as one.
    std::set<std::string> preserved;
    std::vector<Backup> kept;
    // Files come newest first, so they are kept until more than max_backups distinct names are
    // seen. With 1 allowed, a.log and a.log.gz share the name a.log and stay, while the next older
    // backup brings a second name and goes.
    for (const auto& f : files) {
      std::string base = f.name;
      if (EndsWith(base, kCompressSuffix)) base.resize(base.size() - 3);
      preserved.insert(base);
      if (preserved.size() > static_cast<size_t>(options_.max_backups)) {
        remove.push_back(f.name);
      } else {
        kept.push_back(f);
      }
    }
    files = kept;
  }
  if (options_.compress) {
    for (const auto& f : files) {
      if (!EndsWith(f.name, kCompressSuffix)) compress.push_back(f.name);
    }
  }
  // Results are ignored: a file that could not be deleted is listed again in the next run.
  for (const auto& name : remove) ::unlink((parts.dir + "/" + name).c_str());
  for (const auto& name : compress) {
    std::string src = parts.dir + "/" + name;
    auto st = CompressFile(src, src + kCompressSuffix);
    if (!st.ok()) {
      std::string msg = "failed to compress log file: " + st.error().Text() + "\n";
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }
}

}  // namespace brindlemo::utils
