// One HTTP request and its answer on a libcurl easy handle: what a single hop of an exchange
// sends, and what came back.
//
// A Transfer is built on the caller's thread, then owned by the engine's thread (curl_engine.h)
// from the moment it is started until it ends. It ends exactly once, through Complete, Cancel
// or Fail, and that call hands its HopOutcome to the `done` callback given at creation.
// The easy handle and every header list live exactly as long as the Transfer.
//
// Answers: for the final answer the body is kept (inflated by libcurl); for a redirect that
// will be followed (301, 302, 303, 307, 308 with a Location) up to 2 KiB of body are read and
// dropped so the connection can be reused, and a longer one is cut off; with
// body_only_for_200, any other answer than the hop's body_status (200 unless the hop says
// otherwise) is cut off after its headers.

#ifndef SCOPEGATE_PLATFORM_CLIENT_CURL_TRANSFER_H_
#define SCOPEGATE_PLATFORM_CLIENT_CURL_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/client/curl_client.h"

namespace platform {

// What one hop sends.
struct HopRequest {
  std::string method;  // "GET", "POST", "HEAD" or another method sent without a body
  std::string url;     // absolute
  std::vector<ClientHeader> headers;
  std::string body{};                    // POST only: sent as it is
  long body_status = 200;                // with body_only_for_200: the status whose body is kept
  std::string proxy;                     // empty: connect directly
  std::chrono::milliseconds timeout{0};  // 0: none; else for the whole hop
};

// The client-wide settings of every hop.
struct TransferSettings {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds tcp_keepalive{0};
  bool body_only_for_200 = false;
  std::vector<std::string> resolve;
};

struct HopOutcome {
  enum class Kind { kFailed, kAnswered, kCancelled };
  Kind kind = Kind::kFailed;
  Failure error;                      // kFailed: why no answer came
  long status = 0;                    // kAnswered
  std::string location;               // kAnswered: the Location header, empty when absent
  std::string body;                   // kAnswered: the kept body, possibly partial
  std::optional<Failure> body_error;  // kAnswered: why the body stopped short, if it did
};

using HopDone = std::function<void(HopOutcome)>;

class Transfer {
 public:
  // Prepares the easy handle for `hop`. Returns nullptr, with the reason in *error, when the
  // request cannot be expressed (a header with CR, LF or NUL, a bad header name) or libcurl
  // refuses a setting; `done` is then not called.
  static std::unique_ptr<Transfer> Create(std::uint64_t id, const HopRequest& hop,
                                          const TransferSettings& settings, HopDone done,
                                          Failure* error);
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint64_t id() const { return id_; }
  CURL* easy() const { return easy_.get(); }

  // Ends the transfer; exactly one of these is called, once, after the handle has left the
  // multi handle. Complete takes libcurl's result code.
  void Complete(CURLcode result);
  void Cancel();
  void Fail(Failure error);

 private:
  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  using List = std::unique_ptr<curl_slist, ListDeleter>;
  enum class BodyMode { kKeep, kDrop, kStop };

  Transfer(std::uint64_t id, HopDone done, bool body_only_for_200, long body_status);
  bool Configure(const HopRequest& hop, const TransferSettings& settings, Failure* error);
  bool Append(List* list, const std::string& line);
  void Finish(HopOutcome outcome);
  Failure FailureOf(CURLcode result) const;

  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  size_t HeaderLine(std::string_view line);
  size_t BodyBytes(std::string_view bytes);

  const std::uint64_t id_;
  HopDone done_;
  const bool body_only_for_200_;
  const long body_status_;
  // The request body and the lists are declared before the handle so that the handle is
  // cleaned up first.
  std::string request_body_;
  List headers_;
  List resolve_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool finished_ = false;

  // The answer, written by libcurl's callbacks on the engine thread.
  long status_ = 0;
  bool headers_done_ = false;
  BodyMode mode_ = BodyMode::kKeep;
  bool cut_by_us_ = false;
  std::string location_;
  std::string body_;
  size_t dropped_ = 0;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_CURL_TRANSFER_H_
