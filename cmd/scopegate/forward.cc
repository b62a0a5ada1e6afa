// Forwarding a request to Prometheus: the one road that every upstream route takes.

#include "cmd/scopegate/forward.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmd/scopegate/scoped_params.h"
#include "cmd/scopegate/service.h"
#include "platform/http/caller_watch.h"
#include "platform/http/path.h"
#include "platform/text/method_word.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// A request that took longer than this since its header arrived looks at its caller's
// connection before anything is sent upstream.
constexpr auto kLookBeforeSendingAfter = std::chrono::milliseconds(1);

// Answers up to this size are read whole and sent in one write; longer ones are streamed.
constexpr size_t kRelayWholeLimit = 256 * 1024;

apiFuncResult Failure(Scopegate& s, std::string_view what) {
  std::string cause(what);
  s.logger->Error({{"err", LogValue::Error(cause)}});
  return apiFuncResult{"", 0, Error{500, std::move(cause)}};
}

// Streams the rest of a long answer: `body` already read (the caller's, taken by reference:
// g++ 12 may destroy a by-value argument of a co_await expression twice), `piece` the piece
// that did not fit.
boost::asio::awaitable<apiFuncResult> RelayLong(Scopegate& s, platform::RequestContext& ctx,
                                                platform::Exchange& answer, std::string& body,
                                                std::string_view piece, std::string_view method,
                                                std::string_view url) {
  auto& writer = ctx.writer();
  boost::beast::http::response_header<> head;
  head.result(static_cast<unsigned>(answer.status()));
  head.set(http::field::content_type, answer.content_type().empty()
                                          ? std::string_view("application/json")
                                          : std::string_view(answer.content_type()));
  auto left = [&](std::string_view what) {
    writer.Abort();
    return Failure(s, what);
  };
  // The caller is gone or too slow: the upstream exchange is dropped with the forward.
  auto gone = [&] {
    return platform::MethodWord(method) + " \"" + std::string(url) + "\": context canceled";
  };
  if (!co_await writer.Begin(head, answer.content_length())) co_return left(gone());
  if (!co_await writer.Write(body)) co_return left(gone());
  body = std::string();
  // A local, not the parameter: g++ 12 may hand out the address of the caller's argument
  // instead of the frame's copy.
  std::string_view next = piece;
  do {
    if (!co_await writer.Write(next)) co_return left(gone());
    if (!co_await answer.Read(&next)) co_return left(answer.error());
  } while (!next.empty());
  if (!co_await writer.Finish()) co_return left(gone());
  // The route's own answer is ignored once the writer has begun.
  co_return apiFuncResult{"", answer.status(), std::nullopt};
}

// Relays `answer` to the caller. A short answer (up to kRelayWholeLimit, the common case) is
// read whole and returned, to be sent in one write with the route's own answer; a longer one
// is streamed through the context's writer as it arrives, holding at most that much plus one
// piece. When the upstream fails after the answer has begun, the answer is aborted: the
// caller's connection closes without a complete answer.
boost::asio::awaitable<apiFuncResult> Relay(Scopegate& s, platform::RequestContext& ctx,
                                            platform::Exchange& answer, std::string_view method,
                                            std::string_view url) {
  std::string body;
  if (auto n = answer.content_length()) body.reserve(std::min<uint64_t>(*n, kRelayWholeLimit));
  std::string_view piece;
  for (;;) {
    // A short answer came whole with its head, most often: read without a coroutine of its own.
    std::optional<bool> now = answer.ReadNow(&piece);
    const bool read = now ? *now : co_await answer.Read(&piece);
    if (!read) co_return Failure(s, answer.error());
    if (piece.empty()) co_return apiFuncResult{std::move(body), answer.status(), std::nullopt};
    if (body.size() + piece.size() > kRelayWholeLimit) break;
    body.append(piece);
  }
  co_return co_await RelayLong(s, ctx, answer, body, piece, method, url);
}

// The forwarded URL up to its query text ("http://host/prefix/api/v1/query"), read back once
// per thread, endpoint and path: the query text appended to it is made of unreserved
// characters and escapes only, so the whole URL reads back whenever this part does.
struct TargetPrefix {
  bool ok = false;
  std::string text;   // when ok
  std::string error;  // when !ok: why the URL does not read back
};

const TargetPrefix& PrefixFor(const platform::Url& endpoint, std::string_view upstream_path) {
  struct Entry {
    std::string host, endpoint_path, upstream_path;
    TargetPrefix prefix;
  };
  constexpr size_t kEntries = 16;
  thread_local std::vector<Entry> cache;
  thread_local size_t next = 0;
  for (const Entry& e : cache) {
    if (e.upstream_path == upstream_path && e.host == endpoint.host &&
        e.endpoint_path == endpoint.path) {
      return e.prefix;
    }
  }
  platform::Url target = endpoint;
  target.path = platform::JoinPath(endpoint.path, upstream_path);
  target.raw_path.clear();
  target.raw_query = "a=b";
  std::string text = target.String();
  platform::Result<platform::Url> check = platform::ParseUrl(text);
  Entry entry{endpoint.host, endpoint.path, std::string(upstream_path), {}};
  entry.prefix.ok = check.has_value();
  if (check) {
    text.resize(text.size() - 4);  // "?a=b"
    entry.prefix.text = std::move(text);
  } else {
    entry.prefix.error = check.error().message();
  }
  if (cache.size() < kEntries) {
    cache.push_back(std::move(entry));
    return cache.back().prefix;
  }
  Entry& slot = cache[next++ % kEntries];
  slot = std::move(entry);
  return slot.prefix;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Forward(Scopegate& s, Call& call,
                                              std::string_view upstream_path,
                                              platform::Values params, ForwardMode mode) {
  platform::HttpRequest& req = call.request();
  const TargetPrefix& prefix = PrefixFor(s.prometheus_endpoint(), upstream_path);
  // The URL is written once into a string of its size: the prefix, then the encoded query.
  std::string target_text;
  const size_t query_size = platform::EncodedQuerySize(params);
  target_text.reserve(prefix.text.size() + 1 + query_size);
  target_text.append(prefix.text);
  if (query_size != 0) {
    target_text.push_back('?');
    platform::AppendEncodedQuery(params, &target_text);
  }
  s.logger->Debug({{"msg", LogValue::Text(target_text)}});

  // Prometheus refuses a request line and headers over 1 MiB with a bare 431; say why here,
  // in the form of the API's own refusals, instead of sending what cannot be read.
  size_t request_target = target_text.size() - target_text.find('/', sizeof "http://" - 1);
  if (request_target > kForwardTargetLimit) {
    std::string cause = "forwarded request target of " + std::to_string(request_target) +
                        " bytes exceeds the upstream's limit of " +
                        std::to_string(kForwardTargetLimit) + " bytes";
    s.logger->Error({{"err", LogValue::Error(cause)}});
    co_return apiFuncResult{BadDataBody(cause), 400, std::nullopt};
  }
  if (!prefix.ok) co_return Failure(s, prefix.error);

  std::string_view method = req.method_string();
  auto cancelled = [&]() {
    return Failure(s, platform::MethodWord(method) + " \"" + target_text + "\": context canceled");
  };
  // A caller that left while its credentials were validated (or its body was read) gets
  // nothing sent on its behalf: Prometheus is not asked, and no pooled connection is spent on
  // it. Looking costs a system call, so a request served straight from its header (the
  // common case: a cached identity, no body) goes on without it.
  if (std::chrono::steady_clock::now() - call.context().started() > kLookBeforeSendingAfter &&
      call.context().TryPeerClosed()) {
    co_return cancelled();
  }

  // The caller going away abandons the forwarded exchange, and its connection closes: at once
  // once the exchange has run a few milliseconds (a shorter one is not watched; see
  // platform/http/watch_armer.h).
  ForwardRecord record = s.metrics.StartForward();
  auto open = [&](boost::asio::cancellation_slot cancel) {
    return s.prometheusClient.Open(method, target_text, cancel);
  };
  std::pair<platform::Exchange, bool> opened =
      co_await platform::UnlessCallerLeaves<platform::Exchange>(call.context(), open);
  if (opened.second) {
    record.Cancelled();
    co_return cancelled();
  }
  platform::Exchange& answer = opened.first;
  if (!answer.ok()) {
    record.Failed(answer.error());
    co_return Failure(s, answer.error());
  }
  record.FirstByte();

  if (mode == ForwardMode::kBuffered) {
    std::string body;
    if (auto n = answer.content_length(); n && *n <= kForwardBufferLimit) body.reserve(*n);
    auto read_all = [&](boost::asio::cancellation_slot cancel) {
      return answer.ReadAll(&body, kForwardBufferLimit, cancel);
    };
    std::pair<bool, bool> read =
        co_await platform::UnlessCallerLeaves<bool>(call.context(), read_all);
    if (read.second) {
      record.Cancelled();
      co_return cancelled();
    }
    if (!read.first) {
      record.Failed(answer.error());
      co_return Failure(s, answer.error());
    }
    record.Finished();
    co_return apiFuncResult{std::move(body), answer.status(), std::nullopt};
  }
  apiFuncResult relayed = co_await Relay(s, call.context(), answer, method, target_text);
  record.Ended(relayed.err);
  co_return relayed;
}

}  // namespace scopegate
