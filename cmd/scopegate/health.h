// Health: where the process stands in its life, as /-/healthy and /-/ready
// report it to a load balancer or an orchestrator.
//
//   starting  the configuration is being read and the listener set up;
//   ready     the listener is up: requests are welcome;
//   draining  a shutdown was asked for: requests in flight finish, new callers
//             should go elsewhere (/-/ready answers 503).
// /-/healthy answers 200 in every phase: the process is alive and serving.
//
// Thread-safety: one atomic; any thread may set or read it.

#ifndef SCOPEGATE_CMD_SCOPEGATE_HEALTH_H_
#define SCOPEGATE_CMD_SCOPEGATE_HEALTH_H_

#include <atomic>

namespace scopegate {

class Health {
 public:
  enum class Phase { kStarting, kReady, kDraining };

  void Set(Phase p) { phase_.store(p, std::memory_order_release); }
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  bool ready() const { return phase() == Phase::kReady; }

 private:
  std::atomic<Phase> phase_{Phase::kStarting};
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_HEALTH_H_
