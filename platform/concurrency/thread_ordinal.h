// ThisThreadOrdinal: a number for the calling thread, for code that keeps something per
// thread in a fixed array (stripes of a metric, reader slots of a lock, shards of a pool).
//
// Threads are numbered 0, 1, 2, ... in the order they first ask; a thread keeps its number
// for its life, and numbers are never reused. Callers fold the number onto their own array
// (modulo its size, or onto a shared last slot past its end).
//
// Thread-safety: may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_ORDINAL_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_ORDINAL_H_

#include <cstddef>

namespace platform {

std::size_t ThisThreadOrdinal();

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_ORDINAL_H_
