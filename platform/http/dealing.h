// Dealing: which serving thread a new connection goes to.
//
// A connection lives on the thread it is dealt to, so the dealing decides how the load is
// spread. Spreading a light load over every thread costs more than it serves: a thread with
// a connection or two sleeps between their events, and a wake-up costs more than the event.
// Packing every connection onto a few threads would leave the rest of the cores idle under a
// heavy load. So a context takes connections up to a fill before the next one gets any, and
// the fill grows with the connections open: kMinFill, or the square root of the connections
// open when that is more (16 open: 4 threads of 4; 64: 8 of 8; past the square of the thread
// count, every thread, evenly). A context that is busy (its thread ran for half the time or
// more lately, while serving connections, context_load.h) takes no more than kMinFill, however many
// are open, so that a few heavy connections spread over threads of their own instead of waiting on
// each other. When every context has its fill, the one that serves fewest.

#ifndef SCOPEGATE_PLATFORM_HTTP_DEALING_H_
#define SCOPEGATE_PLATFORM_HTTP_DEALING_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Connections a context takes before the next one gets any, whatever else is open.
constexpr long kMinFill = 4;

// The fill with `open` connections open on all contexts together, the one being dealt
// included: max(kMinFill, ceil(sqrt(open))).
long DealingFill(long open);

// The context (an index into `open`) a new connection goes to, given the connections each
// context serves now and which of them are busy. REQUIRES: open.size() == busy.size() >= 1.
size_t DealTo(std::span<const long> open, std::span<const bool> busy);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_DEALING_H_
