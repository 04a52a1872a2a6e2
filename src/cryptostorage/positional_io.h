#pragma once
// Whole positional reads and writes on a file descriptor, retried across
// interruptions and short transfers. `name` goes into error texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/result.h"

namespace brindlemo::cryptostorage {

// Reads until `buf` is full or the file ends; returns the bytes read.
Result<std::size_t> PreadFull(int fd, std::span<std::uint8_t> buf, std::int64_t offset, const std::string& name);

// Writes all of `data`.
Status PwriteAll(int fd, std::span<const std::uint8_t> data, std::int64_t offset, const std::string& name);

}  // namespace brindlemo::cryptostorage
