/*
 * Carries out an HTTP exchange as a coroutine, hop by hop, following redirects itself. For each
 * hop Send chooses a proxy, works out the time left and awaits AsyncHop, which starts a transfer
 * on the client's engine and brings its outcome back to the coroutine's executor. Send then
 * returns the answer or rewrites the same HopRequest for the next URL and goes round again. The
 * engine and the proxy rule belong to the client and serve its exchanges; the rest of an
 * exchange's state lives in its coroutine.
 */
#include "platform/client/http_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/client/curl_engine.h"
#include "platform/client/curl_transfer.h"
#include "platform/client/curl_url.h"
#include "platform/text/ascii.h"
#include "platform/text/method_word.h"

namespace platform {

namespace asio = boost::asio;

namespace {

// Headers that carry credentials: they follow a redirect only within the same site.
bool IsSensitive(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSensitive = {
      "Authorization", "Www-Authenticate", "Cookie", "Cookie2", "X-Auth-Token", "X-Subject-Token"};
  return std::any_of(kSensitive.begin(), kSensitive.end(),
                     [name](std::string_view s) { return EqualsIgnoreAsciiCase(name, s); });
}

// True when `sub` is `parent` or one of its subdomains.
bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (parent.find(':') != std::string_view::npos) return false;  // IPv6 address
  // The size test comes first so that the subtractions cannot wrap. With parent "example.com" (11
  // characters), "api.example.com" (15) has its dot at index 3 and matches, while "badexample.com"
  // (14) has a 'd' at index 2 and does not.
  return sub.size() > parent.size() && sub.substr(sub.size() - parent.size()) == parent &&
         sub[sub.size() - parent.size() - 1] == '.';
}

ClientResult Failed(std::string_view method, std::string_view url, std::string_view reason) {
  ClientResult r;
  r.error = MethodWord(method) + " \"" + std::string(url) + "\": " + std::string(reason);
  return r;
}

// Starts `hop` on `engine` and completes with its HopOutcome on the handler's executor.
// The operation supports per-operation cancellation through the handler's slot.
template <typename CompletionToken>
auto AsyncHop(CurlEngine& engine, HopRequest hop, CompletionToken&& token) {
  auto initiation = [&engine](auto handler, HopRequest hop) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler, asio::system_executor());
    auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    using Tracked = decltype(tracked);
    struct Pending {
      Handler handler;
      Tracked work;  // keeps the handler's executor from running out of work meanwhile
    };
    // Shared, because the completion below is passed to the transfer and also called here when
    // creation fails, while a coroutine's handler can only be moved.
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(tracked)});

    std::uint64_t id = engine.NextId();
    auto slot = asio::get_associated_cancellation_slot(pending->handler);
    if (slot.is_connected()) {
      slot.assign([&engine, id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) engine.Cancel(id);
      });
    }
    HopDone done = [pending](HopOutcome outcome) {
      auto ex = pending->work;
      // Never run the handler on the engine's thread.
      asio::post(ex, [pending = std::move(pending), outcome = std::move(outcome)]() mutable {
        // Cleared on the handler's executor, before the handler runs: slots are not thread-safe,
        // and the resumed coroutine must not find a cancellation still aimed at this finished
        // transfer.
        asio::get_associated_cancellation_slot(pending->handler).clear();
        Handler h = std::move(pending->handler);
        pending.reset();
        std::move(h)(std::move(outcome));
      });
    };
    std::string error;
    std::unique_ptr<Transfer> t = Transfer::Create(id, hop, engine.settings(), done, &error);
    if (!t) {
      HopOutcome o;
      o.error = std::move(error);
      // Even a transfer that could not be created completes through the post in `done`, since an
      // Asio operation must not call its handler from inside its own initiation.
      done(std::move(o));
      return;
    }
    engine.Start(std::move(t));
  };
  // The hop travels as an argument, not a reference, because use_awaitable may run the initiation
  // later than this call.
  return asio::async_initiate<CompletionToken, void(HopOutcome)>(initiation, token, std::move(hop));
}

TransferSettings SettingsFor(const ClientOptions& o) {
  TransferSettings s;
  s.connect_timeout = o.connect_timeout;
  s.tcp_keepalive = o.tcp_keepalive;
  s.body_only_for_200 = o.body_only_for_200;
  s.resolve = o.resolve;
  return s;
}

}  // namespace

// The engine is built from options_, as the parameter has been moved from by then; this needs
// options_ to be declared before engine_ in the class.
HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)),
      engine_(std::make_unique<CurlEngine>(SettingsFor(options_), options_.max_idle_connections)) {}

HttpClient::~HttpClient() = default;

const ProxyRule& HttpClient::Proxy() {
  // The environment is read once, at the first call; concurrent callers wait for that read, and
  // later changes to the environment have no effect on this client.
  std::call_once(proxy_once_, [this] { proxy_ = ProxyRule(ReadProxyEnvironment()); });
  return proxy_;
}

asio::awaitable<ClientResult> HttpClient::Send(ClientRequest request) {
  // Errors are values here: a cancellation ends the exchange with a result, not a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  using Clock = std::chrono::steady_clock;
  // Taken once, outside the loop, so exchange_timeout covers all hops together: with 5000 ms, a
  // first hop that took 3200 ms leaves the second at most 1800 ms.
  const Clock::time_point start = Clock::now();
  const std::string& first_method = request.method;

  CurlUrlParse current = ParseCurlUrl(request.url);
  if (!current.ok) co_return Failed(first_method, request.url, current.error);
  std::string shown_url = request.url;  // as the caller wrote it, for the first hop

  HopRequest hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.headers = request.headers;
  hop.body = request.body;
  hop.body_status = request.body_status;
  int redirects = 0;
  bool carry_credentials = true;
  for (;;) {
    hop.url = current.url.url;
    hop.proxy.clear();
    if (options_.proxy_from_environment) {
      ProxyDecision d = Proxy().For(current.url.scheme, current.url.host, current.url.port);
      if (!d.ok) co_return Failed(first_method, shown_url, d.error);
      hop.proxy = std::move(d.proxy);
    }
    hop.timeout = std::chrono::milliseconds(0);
    if (options_.exchange_timeout.count() > 0 || request.deadline != Clock::time_point{}) {
      Clock::time_point end = Clock::time_point::max();
      if (options_.exchange_timeout.count() > 0) end = start + options_.exchange_timeout;
      if (request.deadline != Clock::time_point{}) end = std::min(end, request.deadline);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // The cast truncates, so less than a millisecond left counts as none. Zero must end the
      // exchange here, because a zero timeout is what a hop gets when no limit is set.
      if (left.count() <= 0) {
        co_return Failed(first_method, shown_url,
                         "exchange time limit of " +
                             std::to_string(options_.exchange_timeout.count()) + " ms reached");
      }
      hop.timeout = left;
    }
    // With throwing switched off above, a cancellation that arrived between hops shows only in
    // this state; without the check another hop would be started.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return Failed(first_method, shown_url, "context canceled");
    }

    // The hop is copied in, so that the loop can still edit it for a redirect.
    HopOutcome outcome = co_await AsyncHop(*engine_, hop, asio::use_awaitable);

    switch (outcome.kind) {
      case HopOutcome::Kind::kCancelled:
        co_return Failed(first_method, shown_url, "context canceled");
      case HopOutcome::Kind::kFailed:
        co_return Failed(first_method, shown_url, outcome.error);
      case HopOutcome::Kind::kAnswered:
        break;
    }
    // Any other status, 404 and 500 included, is a successful result, and so is a redirect without
    // a Location.
    if (!IsFollowedRedirect(outcome.status) || outcome.location.empty()) {
      ClientResult r;
      r.ok = true;
      r.status = outcome.status;
      r.body = std::move(outcome.body);
      r.body_error = std::move(outcome.body_error);
      co_return r;
    }

    CurlUrlParse next = ResolveCurlUrl(current.url.url, outcome.location);
    if (!next.ok) {
      co_return Failed(
          first_method, shown_url,
          "failed to parse Location header \"" + outcome.location + "\": " + next.error);
    }
    // Counts the redirect before following it: with max_redirects 3, two are followed and the
    // third fails, naming the URL that was not fetched.
    if (++redirects >= options_.max_redirects) {
      co_return Failed(first_method, next.url.url,
                       "stopped after " + std::to_string(redirects) + " redirects");
    }
    if (outcome.status != 307 && outcome.status != 308 && hop.method != "GET" &&
        hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    // The first request's headers again, credentials only while the chain has stayed on
    // the first host and its subdomains: once dropped they stay dropped, or the host that
    // was denied them could have them by redirecting to itself.
    // A hop from https to http would show them to anyone on the path: dropped as for
    // another host.
    const bool downgrade = current.url.scheme == "https" && next.url.scheme != "https";
    // The comparison is with the hop just answered: example.com to api.example.com keeps the
    // credentials, but going back to example.com drops them.
    carry_credentials =
        carry_credentials && !downgrade && IsDomainOrSubdomain(next.url.host, current.url.host);
    // Applies to 307 and 308 too, whose method stays. The body is not copied from the request
    // again, so it stays empty on later hops.
    if (!carry_credentials) hop.body.clear();
    // Rebuilt from the caller's headers, which discards the Referer added for the previous hop;
    // the caller's own Referer goes out on the first hop only.
    hop.headers.clear();
    for (const ClientHeader& h : request.headers) {
      if (EqualsIgnoreAsciiCase(h.name, "Referer")) continue;
      if (!carry_credentials && IsSensitive(h.name)) continue;
      hop.headers.push_back(h);
    }
    if (!(current.url.scheme == "https" && next.url.scheme == "http")) {
      hop.headers.push_back({"Referer", RefererFor(current.url.url)});
    }
    // Comes last, since the credential and Referer rules above still need the answered hop's URL.
    current = std::move(next);
    shown_url = current.url.url;
  }
}

}  // namespace platform
