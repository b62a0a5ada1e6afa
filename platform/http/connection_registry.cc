/*
 * Keeps open connections on a list linked through the connections themselves and picks which to
 * close: when draining starts, when asked for the longest idle, or when header bytes in total pass
 * a budget. Each choice ends in Doom, which shuts the socket down but leaves the connection listed
 * until Unregister. The list is walked and changed under mu_, while the byte totals are atomics
 * that AddHeaderBytes raises and ReleaseHeaderBytes lowers.
 */
#include "platform/http/connection_registry.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

// A header phase with no bytes counted passes as idle, so StartDraining closes such a connection
// at once.
bool NothingInProgress(const ServerConnection& c) {
  const auto phase = c.phase();
  return phase == ServerConnection::Phase::kIdle ||
         (phase == ServerConnection::Phase::kHeader && c.header_bytes() == 0);
}

}  // namespace

void ConnectionRegistry::Register(ServerConnection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  c->prev_ = nullptr;
  c->next_ = head_;
  if (head_) head_->prev_ = c;
  head_ = c;
  open_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionRegistry::Unregister(ServerConnection* c) {
  int64_t left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c->prev_) {
      c->prev_->next_ = c->next_;
    } else {
      head_ = c->next_;
    }
    if (c->next_) c->next_->prev_ = c->prev_;
    c->prev_ = c->next_ = nullptr;
    left = open_.fetch_sub(1) - 1;
  }
  // Runs after mu_ is released, so the callback can use the registry without deadlocking on it.
  if (left == 0 && draining() && on_drained_) on_drained_();
}

// Takes no lock, since its callers here already hold mu_. The exchange lets only the first call
// through, so a connection's bytes are added to the doomed total once.
void ConnectionRegistry::Doom(ServerConnection* c) {
  if (c->doomed_.exchange(true)) return;
  const size_t bytes = c->header_bytes_.load();
  c->doomed_header_bytes_.store(bytes);
  doomed_header_bytes_.fetch_add(static_cast<int64_t>(bytes));
  // The socket stays open (its session closes it); shutting it down ends
  // every read and write the session has pending or will start.
  ::shutdown(c->socket_.native_handle(), SHUT_RDWR);
}

size_t ConnectionRegistry::StartDraining() {
  // Set before the list is read: a connection still listed below then sees the flag when it
  // unregisters, and the last one reports the drain.
  draining_.store(true, std::memory_order_seq_cst);
  size_t closed = 0;
  bool none;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (ServerConnection* c = head_; c; c = c->next_) {
      if (!c->doomed_.load() && NothingInProgress(*c)) {
        Doom(c);
        ++closed;
      }
    }
    none = head_ == nullptr;
  }
  if (none && on_drained_) on_drained_();
  return closed;
}

size_t ConnectionRegistry::CloseLongestIdle(size_t count) {
  std::vector<std::pair<int64_t, ServerConnection*>> candidates;
  std::lock_guard<std::mutex> lock(mu_);
  for (ServerConnection* c = head_; c; c = c->next_) {
    if (c->doomed_.load()) continue;
    if (c->phase_.load(std::memory_order_relaxed) == ServerConnection::Phase::kBusy) continue;
    // The start time is copied because the live atomic could change in mid-sort. Holding mu_ to
    // the end keeps these pointers registered until Doom has run.
    candidates.emplace_back(c->phase_since_ns_.load(std::memory_order_relaxed), c);
  }
  count = std::min(count, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + count, candidates.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < count; ++i) Doom(candidates[i].second);
  return count;
}

void ConnectionRegistry::AddHeaderBytes(ServerConnection* c, size_t n) {
  c->header_bytes_.fetch_add(n, std::memory_order_relaxed);
  const int64_t total = header_bytes_.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  // Doomed bytes are already on their way out, so they are left out. With a budget of 1000, a
  // total of 1300 and 200 doomed, the excess is 100; dooming a 60-byte sender leaves 40, so the
  // next slowest goes too.
  int64_t excess =
      total - doomed_header_bytes_.load() - static_cast<int64_t>(options_.header_memory_budget);
  if (excess <= 0) return;

  // Slowest senders first: bytes per second since their block began.
  struct Candidate {
    double rate;
    ServerConnection* c;
  };
  std::vector<Candidate> candidates;
  const int64_t now = NowTicks();
  std::lock_guard<std::mutex> lock(mu_);
  for (ServerConnection* x = head_; x; x = x->next_) {
    if (x->doomed_.load() ||
        x->phase_.load(std::memory_order_relaxed) != ServerConnection::Phase::kHeader) {
      continue;
    }
    const size_t bytes = x->header_bytes_.load(std::memory_order_relaxed);
    if (bytes == 0) continue;
    const int64_t since = x->phase_since_ns_.load(std::memory_order_relaxed);
    // The 1 ms floor avoids dividing by zero for a block that has just begun: 500 bytes then rate
    // as 500000 per second.
    const double seconds =
        std::max(1e-3, std::chrono::duration<double>(Clock::duration(now - since)).count());
    candidates.push_back({static_cast<double>(bytes) / seconds, x});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.rate < b.rate; });
  for (const Candidate& k : candidates) {
    if (excess <= 0) break;
    excess -= static_cast<int64_t>(k.c->header_bytes_.load(std::memory_order_relaxed));
    Doom(k.c);
  }
}

void ConnectionRegistry::ReleaseHeaderBytes(ServerConnection* c) {
  // Most header blocks arrive in one read and were never counted: the shared
  // totals, which every serving thread writes, are then left untouched.
  // Each count is looked at before it is taken: a locked exchange on every request would
  // cost more than the rare release it serves.
  if (c->header_bytes_.load(std::memory_order_relaxed) != 0) {
    if (const size_t n = c->header_bytes_.exchange(0); n != 0) {
      header_bytes_.fetch_sub(static_cast<int64_t>(n));
    }
  }
  if (c->doomed_header_bytes_.load(std::memory_order_relaxed) != 0) {
    // Takes back the figure Doom recorded, which can differ from the live count if more bytes came
    // in afterwards.
    if (const size_t d = c->doomed_header_bytes_.exchange(0); d != 0) {
      doomed_header_bytes_.fetch_sub(static_cast<int64_t>(d));
    }
  }
}

}  // namespace platform
