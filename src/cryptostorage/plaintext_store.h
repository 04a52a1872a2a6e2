#pragma once
// PlaintextStore: how the encrypted storage and seed building reach the
// plain bytes of a share: one file (the file store) or the packed stream of
// a folder (the folder store). Offsets are positions in the plaintext.
//
// Implementations say which threads may call them; the file store allows
// concurrent reads and writes, the folder store serialises them itself.

#include <cstdint>
#include <functional>
#include <span>

#include "e2ee/bytes.h"
#include "utils/result.h"

namespace brindlemo::cryptostorage {

using e2ee::Bytes;
using e2ee::ByteView;

class PlaintextStore {
 public:
  virtual ~PlaintextStore() = default;
  // Closes what the store holds open; its first close error.
  virtual Status Close() = 0;
  // Reads up to buf.size() bytes at `offset`. A count below buf.size()
  // means the plaintext ended there; failures are errors.
  virtual Result<std::size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) = 0;
  // Writes all of `data` at `offset` and gives the count.
  virtual Result<std::size_t> WriteAt(ByteView data, std::int64_t offset) = 0;
  // Flushes what was written to stable storage; an error when the store
  // cannot account for everything written (a folder whose manifest never
  // completed).
  virtual Status Sync() { return Ok(); }
  // Runs `record` once what was written before this call is on the disk
  // (a piece's completion record must never get there before its data);
  // never when that flush fails. A store that writes nothing runs it now.
  virtual void AfterFlush(std::function<void()> record) { record(); }
};

}  // namespace brindlemo::cryptostorage
