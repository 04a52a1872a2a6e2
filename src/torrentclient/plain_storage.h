#pragma once
// PlainStorage: the reads and writes of a plain torrent's files, with
// positional reads and writes on the storage workers instead of the
// engine's memory maps (which leave a large download's pages counted in
// the process's resident memory and write them back whenever the system
// chooses). Bytes are addressed in the torrent's stream; the layout says
// which files hold them. Padding reads as zeros and is never written, so
// a hybrid torrent's padding never becomes a file.
//
// Files are opened when first read or written (a download creates them,
// with their folders, when it first writes them) and kept in a bounded
// cache of open files, the least recently used closed first, so folders of
// many thousands of files work. An uploader's own files are opened for
// reading only and never created or written.
//
// Made by the disk I/O for each plain torrent, used by its storage workers
// (for different pieces at once); safe from any thread. Renames, moves and
// releases close the files they touch; reads and writes running meanwhile
// keep their own handle.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "torrentclient/plain_layout.h"
#include "utils/result.h"

namespace brindlemo::torrentclient {

class PlainStorage {
 public:
  static constexpr std::size_t kMaxOpenFiles = 128;

  PlainStorage(std::shared_ptr<PlainLayout> layout, bool read_only, std::size_t max_open_files = kMaxOpenFiles);

  // Fills `out` from `start` of the torrent. A download's file that does
  // not exist yet, or ends early, reads as zeros there (its piece fails its
  // hash and is fetched); an uploader's file that is missing or shorter than
  // the torrent says is an error.
  Status Read(std::int64_t start, std::span<char> out);
  // Writes `data` at `start` of the torrent; never for an uploader's files.
  Status Write(std::int64_t start, std::span<const char> data);

  // Renames a file on the disk (when it exists) and in the layout.
  Status Rename(std::size_t index, const std::string& name);
  // Moves every file that exists below `save_path`.
  Status Move(const std::string& save_path);
  // Deletes a download's files and the folders they leave empty.
  Status Delete();
  // Closes every open file.
  void Release();
  // Whether any of the torrent's files exists.
  bool AnyFileExists() const;

  bool ReadOnly() const { return read_only_; }
  const std::shared_ptr<PlainLayout>& Layout() const { return layout_; }
  std::size_t OpenFileCount() const;

 private:
  // An open file; closed when the last user lets it go.
  struct Handle {
    explicit Handle(int f) : fd(f) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();
    const int fd;
  };
  struct Cached {
    std::shared_ptr<Handle> handle;
    std::list<std::size_t>::iterator lru;
  };
  // The open file `index`; null with `create` false when it does not exist.
  Result<std::shared_ptr<Handle>> open(std::size_t index, bool create);
  void forget(std::size_t index);

  const std::shared_ptr<PlainLayout> layout_;
  const bool read_only_;
  const std::size_t max_open_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::size_t, Cached> open_;
  std::list<std::size_t> lru_;  // most recently used first
};

}  // namespace brindlemo::torrentclient
