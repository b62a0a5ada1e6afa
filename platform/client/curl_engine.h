// CurlEngine runs the transfers of one HTTP client: a libcurl multi handle (with the client's
// connection cache) driven by a thread of its own.
//
// Other threads hand transfers and cancellations over through a locked queue and wake the
// thread with curl_multi_wakeup; only the engine's thread touches the multi handle and the
// transfers it runs. Every started transfer ends exactly once (completed, cancelled, or
// failed when the engine shuts down), and its `done` callback is called from the engine's
// thread or, when the transfer never reaches it, from the thread that called Start. Callers
// that need the outcome elsewhere must move it there themselves.
//
// Thread-safety: NextId, Start and Cancel may be called from any thread at once. The
// destructor ends every transfer still pending or running, then joins the thread.

#ifndef SCOPEGATE_PLATFORM_CLIENT_CURL_ENGINE_H_
#define SCOPEGATE_PLATFORM_CLIENT_CURL_ENGINE_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/client/curl_transfer.h"

namespace platform {

class CurlEngine {
 public:
  // `settings` apply to every transfer; `max_connects` caps the connections kept open by the
  // multi handle (all hosts together).
  CurlEngine(TransferSettings settings, long max_connects);
  ~CurlEngine();

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  const TransferSettings& settings() const { return settings_; }

  // A fresh transfer id, never returned before.
  std::uint64_t NextId();

  // Runs `transfer` (built with an id from NextId).
  void Start(std::unique_ptr<Transfer> transfer);

  // Ends the transfer `id` at once with a cancellation, closing its connection. Does nothing
  // when that transfer has already ended.
  void Cancel(std::uint64_t id);

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };

  void Run();
  void TakeQueued(bool* stopping);
  void Reap();

  const TransferSettings settings_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> starts_;  // guarded by mu_
  std::vector<std::uint64_t> cancels_;             // guarded by mu_
  bool stopping_ = false;                          // guarded by mu_

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> running_;

  std::thread thread_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_CURL_ENGINE_H_
