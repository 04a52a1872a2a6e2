#pragma once
// Whole positional reads and writes on a file descriptor, retried across
// interruptions and short transfers. `name` goes into error texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/result.h"

namespace brindlemo::utils {

// Reads until `buf` is full or the file ends; returns the bytes read.
Result<std::size_t> PreadFull(int fd, std::span<std::uint8_t> buf, std::int64_t offset, const std::string& name);

// Writes all of `data`.
Status PwriteAll(int fd, std::span<const std::uint8_t> data, std::int64_t offset, const std::string& name);

// Starts writing `length` bytes at `offset` back to the disk without waiting
// for them. A download that must flush before it counts as complete then
// finds most of its data on the disk already, instead of all of it still in
// the page cache. `length` 0: to the end of the file. A hint: errors
// surface at the flush.
void StartWriteback(int fd, std::int64_t offset, std::size_t length);

}  // namespace brindlemo::utils
