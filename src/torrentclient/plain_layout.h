#pragma once
// PlainLayout: where the bytes of a plain torrent live on the disk. The
// torrent is its files back to back; each file has its place in that
// stream, its size, and a name (below the save path, or absolute) that
// changes when the engine renames it (".part" and back) or moves the
// torrent. Padding between the files of a hybrid torrent and links hold
// no data of their own and are never files.
//
// Shared by a plain torrent's storage (its reads and writes) and its
// flushing; safe from any thread. Internal to the engine package (includes
// libtorrent).

#include <libtorrent/file_storage.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brindlemo::torrentclient {

class PlainLayout {
 public:
  // `files` as the storage names them (renamed files applied), below
  // `save_path`. Keeps its own copy of what it needs.
  PlainLayout(const libtorrent::file_storage& files, std::string save_path);

  // One stretch of torrent bytes inside one file.
  struct Run {
    std::size_t file;       // file index
    std::int64_t in_file;   // offset inside the file
    std::size_t at;         // offset inside the range asked for
    std::size_t length;
    bool data;              // false: padding or a link, never read or written
  };
  // The runs that make up [start, start + length) of the torrent, in order;
  // empty files are left out.
  std::vector<Run> Runs(std::int64_t start, std::size_t length) const;

  std::size_t FileCount() const { return files_.size(); }
  // A real file: not padding, not a link.
  bool Data(std::size_t index) const { return files_[index].data; }
  std::int64_t Size(std::size_t index) const { return files_[index].size; }
  std::int64_t PieceLength() const { return piece_length_; }

  // The file's path as it is named now.
  std::string Path(std::size_t index) const;
  // The paths of `indexes`, in one go.
  std::vector<std::string> Paths(const std::vector<std::size_t>& indexes) const;
  std::string SavePath() const;

  void Rename(std::size_t index, const std::string& name);
  void Move(const std::string& save_path);

 private:
  struct File {
    std::int64_t offset;  // in the torrent
    std::int64_t size;
    bool data;
  };
  std::string pathLocked(std::size_t index) const;

  const std::int64_t piece_length_;
  std::vector<File> files_;  // by file index, hence by offset; set once

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> names_;  // by file index
  std::string save_path_;
};

}  // namespace brindlemo::torrentclient
