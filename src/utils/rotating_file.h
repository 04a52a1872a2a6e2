#pragma once
// A log file that rotates by size.
//
// Lines are appended to one file. When a write would take the file past the
// maximum size, the file is renamed to a backup named
// "<name>-<UTC stamp 2006-01-02T15-04-05.000><ext>" and a new file is
// started. A background task then compresses backups with gzip
// ("<backup>.gz") and deletes all but the newest `max_backups` of them.
// Backups are never deleted for their age.
//
// A missing folder is created with mode 0700 and a new file with mode 0600:
// the log file lives in the data folder, which also holds the database and
// secrets, and is often opened before anything else makes that folder.
//
// Owned by the file log hook; safe from any thread. The compression task
// ends when the object is destroyed (pending work is finished first).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "utils/clock.h"
#include "utils/result.h"
#include "utils/writer.h"

namespace brindlemo::utils {

struct RotatingFileOptions {
  std::string filename;
  std::int64_t max_size_bytes = 10 * 1024 * 1024;
  // How many backups are kept; 0 keeps all.
  int max_backups = 1;
  bool compress = true;
  // Time for backup names (in UTC); the real clock when null.
  Clock* clock = nullptr;
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (or creates) the file now; otherwise the first write does.
  Status Open();
  // Appends the bytes, rotating first when they would not fit. The file is
  // opened (or created) on the first write if Open was not called.
  Result<size_t> Write(std::string_view bytes) override;
  // Starts a new file now, keeping the current one as a backup.
  Status Rotate();
  // Closes the current file; a later write opens it again.
  Status Close();
  // Waits until compression and clean-up of backups have finished.
  void WaitForMaintenance();

 private:
  Status OpenExistingOrNew(size_t write_len);  // needs mu_
  Status OpenNew();                            // needs mu_
  Status RotateLocked();                       // needs mu_
  void CloseLocked();                          // needs mu_
  void RequestMaintenance();
  void MaintenanceLoop();
  void Maintain();

  const RotatingFileOptions options_;
  Clock& clock_;

  std::mutex mu_;
  // Guarded by mu_.
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  // Guarded by mill_mu_.
  bool mill_requested_ = false;
  bool mill_running_ = false;
  bool stopping_ = false;
  std::thread mill_thread_;
};

// Creates `dir` and missing parents with `mode`; an existing folder is left
// as it is.
Status MakeDirs(const std::string& dir, unsigned mode);

}  // namespace brindlemo::utils
