#pragma once
// Numbered items (pieces, chunks, files) worked on by several threads, with
// each item taken up again on the caller's thread in item order: share
// builders read and hash their pieces in parallel and still report progress
// as a finished prefix that only grows.
//
// RunOrdered runs on the caller's thread and returns once every worker it
// started has ended; ParallelFor likewise.

#include <cstdint>
#include <functional>

#include "utils/result.h"

namespace brindlemo::utils {

// The CPUs this process may run on: its affinity mask, which a container or
// `taskset` may make smaller than the machine.
int UsableCpus();

// What one worker does to one item. Each worker gets its own (made on its
// own thread), so it may keep buffers between items.
using ItemWork = std::function<Status(std::int64_t item)>;

// Works items 0..count-1 on `workers` threads (at least 1, at most `count`),
// each worker's work made by `make_worker`. `finished(i)`, if given, runs on
// the caller's thread for every item in ascending order, as soon as items
// 0..i are all done. The first failure stops the handing out of items; the
// error returned is that of the lowest item that failed.
Status RunOrdered(std::int64_t count, int workers, const std::function<ItemWork()>& make_worker,
                  const std::function<void(std::int64_t item)>& finished = {});

// `work(i)` for items 0..count-1 on up to `workers` threads, in no
// particular order; the error of the lowest item that failed.
Status ParallelFor(std::int64_t count, int workers, const ItemWork& work);

}  // namespace brindlemo::utils
