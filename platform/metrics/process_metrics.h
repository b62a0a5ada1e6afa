// The conventional process_* metrics of a Linux process, read from /proc at
// each scrape:
//   process_cpu_seconds_total      user and system CPU time (counter)
//   process_resident_memory_bytes  resident set size
//   process_virtual_memory_bytes   virtual memory size
//   process_open_fds               open file descriptors
//   process_max_fds                the descriptor limit (RLIMIT_NOFILE, soft)
//   process_start_time_seconds     start time, seconds since the epoch
// A figure that cannot be read (no /proc) is reported as NaN rather than as a
// plausible-looking zero.
//
// Reading /proc/self is a few small reads of in-memory files; it never waits
// for a disk, so a scrape may run it on a serving thread.
//
// Thread-safety: the callbacks hold no state and may run concurrently.

#ifndef SCOPEGATE_PLATFORM_METRICS_PROCESS_METRICS_H_
#define SCOPEGATE_PLATFORM_METRICS_PROCESS_METRICS_H_

#include "platform/metrics/registry.h"

namespace platform {

// Registers the metrics above in `registry`.
void AddProcessMetrics(Registry& registry);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_PROCESS_METRICS_H_
