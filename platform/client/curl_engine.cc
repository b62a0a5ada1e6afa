/*
 * Runs HTTP transfers on one thread that loops over a libcurl multi handle. Start and Cancel
 * append to queues under the mutex and wake that thread, which takes both queues in one go, lets
 * libcurl make progress, reports what has ended and sleeps in poll until there is more to do. A
 * transfer stays in the running map from its adding to the multi handle until it ends, and the map
 * needs no lock because the loop's thread alone uses it.
 */
#include "platform/client/curl_engine.h"

namespace platform {

namespace {

constexpr char kShutDown[] = "HTTP client shut down";

void InitCurlOnce() {
  // Thread-safe from libcurl 7.84 on; done here once so no transfer races it.
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

}  // namespace

CurlEngine::CurlEngine(TransferSettings settings, long max_connects)
    : settings_(std::move(settings)) {
  InitCurlOnce();
  multi_.reset(curl_multi_init());
  if (multi_) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, max_connects);
    thread_ = std::thread([this] { Run(); });
  }
}

CurlEngine::~CurlEngine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // No thread exists when curl_multi_init failed; Start then fails each transfer on its caller's
  // thread.
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }
}

std::uint64_t CurlEngine::NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

void CurlEngine::Start(std::unique_ptr<Transfer> transfer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_ && multi_) {
      starts_.push_back(std::move(transfer));
    }
  }
  // Still set only if the push was skipped, as a moved-from unique_ptr is null. The callback runs
  // after mu_ is released, so it may call back into the engine.
  if (transfer) {
    transfer->Fail(Fail(Failure::Kind::kCancelled, kShutDown));
    return;
  }
  curl_multi_wakeup(multi_.get());
}

void CurlEngine::Cancel(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_.get());
}

void CurlEngine::TakeQueued(bool* stopping) {
  std::vector<std::unique_ptr<Transfer>> starts;
  std::vector<std::uint64_t> cancels;
  {
    std::lock_guard<std::mutex> lock(mu_);
    starts.swap(starts_);
    cancels.swap(cancels_);
    *stopping = stopping_;
  }
  for (std::unique_ptr<Transfer>& t : starts) {
    CURLMcode rc = curl_multi_add_handle(multi_.get(), t->easy());
    if (rc != CURLM_OK) {
      t->Fail(Fail(curl_multi_strerror(rc)));
      continue;
    }
    std::uint64_t id = t->id();
    running_.emplace(id, std::move(t));
  }
  // Cancels come after starts, so one queued in the same batch as its transfer finds it in
  // running_.
  for (std::uint64_t id : cancels) {
    auto it = running_.find(id);
    if (it == running_.end()) continue;
    // Removing a transfer in progress makes libcurl close its connection.
    curl_multi_remove_handle(multi_.get(), it->second->easy());
    it->second->Cancel();
    running_.erase(it);
  }
}

void CurlEngine::Reap() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Removing the handle below invalidates msg, so its fields are copied out first.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    curl_multi_remove_handle(multi_.get(), easy);
    auto it = running_.find(t->id());
    if (it == running_.end()) continue;
    it->second->Complete(result);
    running_.erase(it);
  }
}

void CurlEngine::Run() {
  bool stopping = false;
  for (;;) {
    TakeQueued(&stopping);
    // Starts taken in this last pass are already in running_, so the loop below fails them too.
    if (stopping) break;
    int still_running = 0;
    curl_multi_perform(multi_.get(), &still_running);
    Reap();
    // libcurl shortens the wait to its own next timeout; wakeups end it early.
    curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
  }
  for (auto& [id, t] : running_) {
    curl_multi_remove_handle(multi_.get(), t->easy());
    t->Fail(Fail(Failure::Kind::kCancelled, kShutDown));
  }
  running_.clear();
  std::vector<std::unique_ptr<Transfer>> late;
  {
    std::lock_guard<std::mutex> lock(mu_);
    late.swap(starts_);
  }
  for (auto& t : late) t->Fail(Fail(Failure::Kind::kCancelled, kShutDown));
}

}  // namespace platform
