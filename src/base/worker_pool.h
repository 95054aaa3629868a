#pragma once
// Threads kept for work split into parts (a scan of many rows), so a call does not pay for
// starting threads: starting eight costs about half a millisecond, more than the scan they share.
// Safe for concurrent use: every call's parts are claimed one at a time by the pool's threads and
// by the calling thread itself, which runs whatever of its own is left unclaimed, so no call
// waits behind another's queue for work it could do. A process forked from one using the pool
// starts a pool of its own on first use (the threads do not survive a fork).

#include <cstddef>
#include <functional>

namespace taverin {

// The parts worth cutting work into when each should take at least worth_a_part of it: no more
// than the threads a call may use (its own and the pool's, at most 16), at least one.
std::size_t parts_for(std::size_t work, std::size_t worth_a_part);

// Runs work(part) for every part in [0, parts), spread over the calling thread and the pool's,
// and returns when every part has run. The first exception a part throws is thrown here, after
// the others have run.
void run_in_parts(std::size_t parts, const std::function<void(std::size_t)>& work);

}  // namespace taverin
