#pragma once
// PlainFiles: the flushing of a plain download's files. Its storage writes
// them through the page cache and never flushes, so a download could count
// as complete with its bytes only in memory. The disk I/O reports every
// write it makes; a
// FlushWindow starts the write-back of the files written every few
// megabytes and flushes them every window of bytes, on threads of its own,
// and tells the disk I/O when the flushes are so far behind that the peers
// should pause. Before the download counts as complete every file is
// flushed once its writes have all landed, then (after the ".part"
// renames) the folders that hold them. A piece's completion record waits
// for the flush after its writes.
//
// Made by the disk I/O for each plain torrent it writes, kept by it and by
// the storage registry. Writes are reported on the engine's network thread
// and the storage workers, which never wait for a flush; the final flushes
// block and run on workers, each over many files at once. Internal to the
// engine package (includes libtorrent). Safe from any thread.

#include <libtorrent/file_storage.hpp>
#include <libtorrent/units.hpp>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torrentclient/plain_layout.h"
#include "utils/flush_window.h"
#include "utils/result.h"

namespace brindlemo::torrentclient {

// Flushes one file, given by its path, to the disk; errors name the path.
using FileFlush = std::function<Status(const std::string& path)>;

// Opens the file for reading and flushes its data (fdatasync).
Status FlushFileAt(const std::string& path);

class PlainFiles {
 public:
  // The files of `layout`, whose names it follows; `flush` null:
  // FlushFileAt.
  PlainFiles(std::shared_ptr<const PlainLayout> layout, FileFlush flush,
             std::int64_t window = utils::FlushWindow::kDefaultWindow);
  // `files` as the storage names them (renamed files applied), below
  // `save_path`.
  PlainFiles(const libtorrent::file_storage& files, std::string save_path, FileFlush flush,
             std::int64_t window = utils::FlushWindow::kDefaultWindow);

  // A write is handed to the storage / it finished.
  void WriteIssued();
  void WriteDone(libtorrent::piece_index_t piece, int offset, int length, bool ok);
  // The storage is gone: nothing waits for its writes any more, and what
  // waits for the flushes goes on.
  void Close();

  // Network thread: true while the flushes are two windows behind; `resume`
  // is then called once they caught up (on a flushing thread), and the
  // writer's peer should stop reading until then.
  bool Behind(std::function<void()> resume) { return window_.Behind(std::move(resume)); }

  // The error of a failed flush, if one failed.
  std::optional<Error> Failure() const { return window_.Failure(); }

  // Runs `record` once every write that finished before this call is on
  // the disk (a piece's completion record, given after its hash passed);
  // never when that flush fails.
  void AfterFlush(std::function<void()> record) { window_.AfterFlush(std::move(record)); }
  // Blocks: flushes the files written since the last flush when a record
  // waits for them, as the storage goes (a download stopped midway keeps
  // the records of the pieces it wrote).
  Status FlushRecords() { return window_.FlushRecords(); }

  // Waits until every write issued so far has finished, then flushes the
  // files written since the last flush began (the earlier ones are on the
  // disk already: a failed flush fails every later one). Fails once the
  // storage was closed before that.
  Status FlushAll();
  // Creates the empty files that are missing (the engine's storage writes
  // only files that hold data), with their folders.
  Status PlaceEmptyFiles();
  // Flushes the folders that hold the files, from each file's folder up to
  // the save path, so their names (new files, renames) are on the disk too.
  Status FlushFolders();

 private:
  // The paths of the files in `indexes` (written_ or unstarted_), which it
  // empties; takes mu_.
  std::vector<std::string> takePaths(std::set<std::size_t>& indexes);
  void startWritten();
  Status flushWritten();

  const FileFlush flush_;
  const std::shared_ptr<const PlainLayout> layout_;

  mutable std::mutex mu_;
  std::condition_variable landed_;  // in_flight_ reached zero, or closed
  // Guarded by mu_.
  std::set<std::size_t> written_;    // file indexes written since the last flush began
  std::set<std::size_t> unstarted_;  // and since the last start of their write-back
  int in_flight_ = 0;
  bool closed_ = false;

  // Last: destroyed first, it stops its flusher before what flushes use goes.
  utils::FlushWindow window_;
};

}  // namespace brindlemo::torrentclient
