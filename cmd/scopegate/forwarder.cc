#include "cmd/scopegate/forwarder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/codec/accept_encoding.h"
#include "platform/concurrency/thread_spares.h"
#include "platform/http/caller_watch.h"
#include "platform/http/path.h"
#include "platform/text/method_word.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

// Whether the caller's Accept-Encoding fields (one list, however many) take gzip.
bool CallerAcceptsGzip(const platform::HttpRequest& req) {
  auto [first, last] = req.equal_range(http::field::accept_encoding);
  if (first == last) return false;
  if (std::next(first) == last) return platform::AcceptsGzip(first->value());
  std::string joined;
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined.append(", ");
    joined.append(it->value());
  }
  return platform::AcceptsGzip(joined);
}

// A request that took longer than this since its header arrived looks at its caller's
// connection before anything is sent upstream.
constexpr auto kLookBeforeSendingAfter = std::chrono::milliseconds(1);

// Answers up to this size are read whole and sent in one write; longer ones are streamed.
constexpr size_t kRelayWholeLimit = 256 * 1024;

// The forwarded URL up to its query text ("http://host/prefix/api/v1/query"), when it reads
// back as a URL: the query text appended to it is made of unreserved characters and escapes
// only, so the whole URL reads back whenever this part does.
platform::Result<std::string> MakePrefix(const platform::Url& endpoint,
                                         std::string_view upstream_path) {
  platform::Url target = endpoint;
  target.path = platform::JoinPath(endpoint.path, upstream_path);
  target.raw_path.clear();
  target.raw_query = "a=b";
  std::string text = target.String();
  platform::Result<platform::Url> check = platform::ParseUrl(text);
  if (!check) return check.error();
  text.resize(text.size() - 4);  // "?a=b"
  return text;
}

// Paths up to this size are the routes' own; a longer one carries a caller's label name,
// which is not kept: what a thread keeps stays small, whatever callers send.
constexpr size_t kKeptPathSize = 256;

// MakePrefix, read back once per thread, endpoint and route path; a longer path's prefix is
// made into *unkept.
const platform::Result<std::string>& PrefixFor(
    const platform::Url& endpoint, std::string_view upstream_path,
    std::optional<platform::Result<std::string>>* unkept) {
  if (upstream_path.size() > kKeptPathSize) {
    return unkept->emplace(MakePrefix(endpoint, upstream_path));
  }
  struct Entry {
    std::string host, endpoint_path, upstream_path;
    platform::Result<std::string> prefix;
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
  Entry entry{endpoint.host, endpoint.path, std::string(upstream_path),
              MakePrefix(endpoint, upstream_path)};
  if (cache.size() < kEntries) {
    cache.push_back(std::move(entry));
    return cache.back().prefix;
  }
  Entry& slot = cache[next++ % kEntries];
  slot = std::move(entry);
  return slot.prefix;
}

// The room reserved for a forwarded query text at most; a longer one grows as strings do.
constexpr size_t kReservedQueryAtMost = 16 * 1024;

// The forwarded URL into *text: the prefix, then the encoded query. A prefix that does not
// read back as a URL leaves the query alone. The string is given the room of the longest
// encoding (every byte escaped) up front, so the query is written in one pass without being
// measured first.
void TargetText(const platform::Result<std::string>& prefix, const platform::Values& params,
                std::string* text) {
  static const std::string kNoPrefix;
  const std::string& prefix_text = prefix ? *prefix : kNoPrefix;
  size_t longest = 0;
  for (const auto& [name, list] : params) {
    for (const std::string& value : list) longest += 3 * (name.size() + value.size()) + 2;
  }
  text->clear();
  text->reserve(prefix_text.size() + 1 + std::min(longest, kReservedQueryAtMost));
  text->append(prefix_text);
  text->push_back('?');
  platform::AppendEncodedQuery(params, text);
  if (text->size() == prefix_text.size() + 1) text->pop_back();  // no parameters: no "?"
}

// The memory of a forwarded URL, kept by the thread for its next forward unless it grew past
// the room a URL is given up front: a thread keeps at most kKeptTargets of them.
constexpr size_t kKeptTargets = 16;
constexpr size_t kKeptTargetRoom = kReservedQueryAtMost + 4096;

class TargetMemory {
 public:
  using Spares = platform::ThreadSpares<std::string, kKeptTargets, TargetMemory>;

  TargetMemory() : text(Spares::Take()) {}
  ~TargetMemory() {
    if (text.capacity() > kKeptTargetRoom) return;
    text.clear();
    Spares::Keep(std::move(text));
  }
  TargetMemory(const TargetMemory&) = delete;
  TargetMemory& operator=(const TargetMemory&) = delete;

  std::string text;
};

}  // namespace

Forwarder::Forwarder(platform::PooledClient& client, platform::Url endpoint,
                     platform::Logger& logger, ServiceMetrics& metrics, UpstreamShare& share)
    : client_(client),
      endpoint_(std::move(endpoint)),
      logger_(logger),
      metrics_(metrics),
      share_(share) {}

apiFuncResult Forwarder::Unanswered(std::string_view cause) {
  std::string text(cause);
  logger_.Error({{"err", LogValue::Error(text)}});
  return apiFuncResult{"", 0, Error{500, std::move(text)}};
}

apiFuncResult Forwarder::RefuseBadData(const BadData& bad) {
  // A bound of the service refused the request: the operator learns of it.
  if (bad.limit) {
    logger_.Error({{"err", LogValue::Error(bad.error)}});
    return apiFuncResult{BadDataBody(bad.error), 400, std::nullopt};
  }
  logger_.Debug(
      {{"msg", LogValue::Text("request refused: bad_data")}, {"err", LogValue::Error(bad.error)}});
  return apiFuncResult{BadDataBody(bad.error), 400, std::nullopt};
}

apiFuncResult Forwarder::Canceled(std::string_view method, std::string_view url) {
  return Unanswered(platform::MethodWord(method) + " \"" + std::string(url) +
                    "\": context canceled");
}

apiFuncResult Forwarder::RefuseLongTarget(size_t request_target) {
  std::string cause = "forwarded request target of " + std::to_string(request_target) +
                      " bytes exceeds the upstream's limit of " +
                      std::to_string(kForwardTargetLimit) + " bytes";
  logger_.Error({{"err", LogValue::Error(cause)}});
  return apiFuncResult{BadDataBody(cause), 400, std::nullopt};
}

bool Forwarder::Target(std::string_view upstream_path, const platform::Values& params,
                       std::string* text) {
  std::optional<platform::Result<std::string>> unkept;
  const platform::Result<std::string>& prefix = PrefixFor(endpoint_, upstream_path, &unkept);
  TargetText(prefix, params, text);
  return static_cast<bool>(prefix);
}

boost::asio::awaitable<Forwarder::TurnTaken> Forwarder::WaitTurn(
    ApiRequest& request, platform::FairQueue::Place* place) {
  UpstreamShare::Turn turn = co_await share_.WaitTurn(request);
  if (turn.left) co_return TurnTaken::kLeft;
  if (!turn.place) co_return TurnTaken::kRefused;
  *place = std::move(turn.place);
  co_return TurnTaken::kPlaced;
}

// The frame of this coroutine is kept small enough for Asio to recycle (a larger one is
// allocated and freed for every request): what only a rare path needs is made in plain
// functions or coroutines of its own, and the answer is built in one place, `result`.
boost::asio::awaitable<apiFuncResult> Forwarder::Forward(ApiRequest& request,
                                                         std::string_view upstream_path,
                                                         platform::Values params,
                                                         ForwardMode mode) {
  TargetMemory target;
  const bool prefix_read = Target(upstream_path, params, &target.text);
  const std::string& target_text = target.text;
  logger_.Debug({{"msg", LogValue::Text(target_text)}});

  // Prometheus refuses a request line and headers over 1 MiB with a bare 431; say why here,
  // in the form of the API's own refusals, instead of sending what cannot be read.
  const size_t request_target = target_text.size() - target_text.find('/', sizeof "http://" - 1);
  if (request_target > kForwardTargetLimit) co_return RefuseLongTarget(request_target);
  if (!prefix_read) co_return Unanswered(MakePrefix(endpoint_, upstream_path).error().message());

  const std::string_view method = request.request().method_string();
  // A caller that left while its credentials were validated (or its body was read) gets
  // nothing sent on its behalf: Prometheus is not asked, and no pooled connection is spent on
  // it. Looking costs a system call, so a request served straight from its header (the
  // common case: a cached identity, no body) goes on without it.
  const auto now = std::chrono::steady_clock::now();
  if (now - request.context().started() > kLookBeforeSendingAfter &&
      request.context().TryPeerClosed()) {
    co_return Canceled(method, target_text);
  }

  // The project's turn at a place towards Prometheus, held until the answer is relayed or the
  // exchange fails (upstream_share.h).
  platform::FairQueue::Place place = share_.TryPlace();
  const bool waited = !place;
  if (waited) {
    const TurnTaken taken = co_await WaitTurn(request, &place);
    if (taken == TurnTaken::kLeft) co_return Canceled(method, target_text);
    // The 429 answer has gone out already (upstream_share.h).
    if (taken == TurnTaken::kRefused) co_return apiFuncResult{"", 429, std::nullopt};
  }

  // The caller going away abandons the forwarded exchange, and its connection closes: at once
  // once the exchange has run a few milliseconds (a shorter one is not watched; see
  // platform/http/watch_armer.h). The watch is this frame's own, not a coroutine's around the
  // exchange (caller_watch.h's UnlessCallerLeaves, written out): it has ended, and is gone,
  // before an exception of the exchange goes on and before the answer is relayed.
  ForwardRecord record = metrics_.StartForward(waited ? std::chrono::steady_clock::now() : now);
  platform::Result<platform::Exchange> opened;
  bool left = false;
  {
    platform::CallerWatch watch(request.context());
    std::exception_ptr failure;
    if (!watch.left()) {
      try {
        opened = co_await client_.Open(method, target_text, watch.slot());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    left = watch.TryStop() ? watch.left() : co_await watch.Stop();
    if (failure) std::rethrow_exception(failure);
  }
  if (left) {
    record.Cancelled();
    co_return Canceled(method, target_text);
  }
  if (!opened) {
    record.Failed(opened.error());
    co_return Unanswered(opened.error().message());
  }
  platform::Exchange& answer = *opened;
  record.FirstByte();

  apiFuncResult result;
  if (mode == ForwardMode::kBuffered) {
    co_await ReadWhole(request.context(), answer, record, method, target_text, &result);
    co_return std::move(result);
  }
  // A caller that takes gzip gets Prometheus's compressed body as it came; the others get
  // it inflated.
  const std::string_view encoding =
      CallerAcceptsGzip(request.request()) && answer.KeepEncoded() ? "gzip" : "";
  request.set_answer_encoding(encoding);
  // A short answer came whole with its head, most often: relayed without a coroutine.
  std::string_view pending;
  const bool at_once = TryRelay(answer, &result, &pending);
  if (!at_once) {
    co_await Relay(request.context(), answer, encoding, method, target_text, pending, &result);
  }
  record.Ended(result.err, answer.error(), at_once);
  co_return std::move(result);
}

boost::asio::awaitable<void> Forwarder::ReadWhole(platform::RequestContext& ctx,
                                                  platform::Exchange& answer, ForwardRecord& record,
                                                  std::string_view method, std::string_view url,
                                                  apiFuncResult* out) {
  std::string& body = out->data;
  if (auto n = answer.content_length(); n && *n <= kForwardBufferLimit) body.reserve(*n);
  auto read_all = [&](boost::asio::cancellation_slot cancel) {
    return answer.ReadAll(&body, kForwardBufferLimit, cancel);
  };
  const std::pair<bool, bool> read_left =
      co_await platform::UnlessCallerLeaves<bool>(ctx, read_all);
  const bool read = read_left.first;
  if (read_left.second) {
    record.Cancelled();
    *out = Canceled(method, url);
    co_return;
  }
  if (!read) {
    record.Failed(answer.error());
    *out = Unanswered(answer.error().message());
    co_return;
  }
  record.Finished();
  out->status = answer.status();
}

// Streams the rest of a long answer: `body` already read (the caller's, taken by reference:
// g++ 12 may destroy a by-value argument of a co_await expression twice), `piece` the piece
// that did not fit.
boost::asio::awaitable<apiFuncResult> Forwarder::RelayLong(
    platform::RequestContext& ctx, platform::Exchange& answer, std::string_view encoding,
    std::string& body, std::string_view piece, std::string_view method, std::string_view url) {
  auto& writer = ctx.writer();
  boost::beast::http::response_header<> head;
  head.result(static_cast<unsigned>(answer.status()));
  head.set(http::field::content_type, answer.content_type().empty()
                                          ? std::string_view("application/json")
                                          : std::string_view(answer.content_type()));
  if (!encoding.empty()) {
    head.set(http::field::content_encoding, encoding);
    head.set(http::field::vary, "Accept-Encoding");
  }
  auto left = [&](std::string_view what) {
    writer.Abort();
    return Unanswered(what);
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
    if (!co_await answer.Read(&next)) co_return left(answer.error().message());
  } while (!next.empty());
  if (!co_await writer.Finish()) co_return left(gone());
  // The route's own answer is ignored once the writer has begun.
  co_return apiFuncResult{"", answer.status(), std::nullopt};
}

// Relaying `answer` to the caller: a short answer (up to kRelayWholeLimit, the common case) is
// read whole into out->data, to be sent in one write with the route's own answer; a longer one
// is streamed through the context's writer as it arrives, holding at most that much plus one
// piece. When the upstream fails after the answer has begun, the answer is aborted: the
// caller's connection closes without a complete answer.
//
// TryRelay takes the steps that need nothing read from the connection (an answer that came
// whole with its head, most often). It returns true with the answer in *out when it is done;
// false when the rest must be awaited through Relay, with the body so far in out->data and in
// *pending a piece read but not yet taken (empty when none).
bool Forwarder::TryRelay(platform::Exchange& answer, apiFuncResult* out,
                         std::string_view* pending) {
  std::string& body = out->data;
  if (auto n = answer.content_length()) body.reserve(std::min<uint64_t>(*n, kRelayWholeLimit));
  std::string_view piece;
  for (;;) {
    std::optional<bool> now = answer.ReadNow(&piece);
    if (!now) return false;
    if (!*now) {
      *out = Unanswered(answer.error().message());
      return true;
    }
    if (piece.empty()) {
      out->status = answer.status();
      return true;
    }
    if (body.size() + piece.size() > kRelayWholeLimit) {
      *pending = piece;
      return false;
    }
    body.append(piece);
  }
}

boost::asio::awaitable<void> Forwarder::Relay(platform::RequestContext& ctx,
                                              platform::Exchange& answer, std::string_view encoding,
                                              std::string_view method, std::string_view url,
                                              std::string_view pending, apiFuncResult* out) {
  std::string& body = out->data;
  // A local, not the parameter (see RelayLong).
  std::string_view piece = pending;
  while (piece.empty()) {
    std::optional<bool> now = answer.ReadNow(&piece);
    const bool read = now ? *now : co_await answer.Read(&piece);
    if (!read) {
      *out = Unanswered(answer.error().message());
      co_return;
    }
    if (piece.empty()) {
      out->status = answer.status();
      co_return;
    }
    if (body.size() + piece.size() > kRelayWholeLimit) break;
    body.append(piece);
    piece = {};
  }
  *out = co_await RelayLong(ctx, answer, encoding, body, piece, method, url);
}

}  // namespace scopegate
