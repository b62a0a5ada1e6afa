#include "platform/client/curl_client.h"

#include <algorithm>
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
#include "platform/client/next_hop.h"
#include "platform/text/ascii.h"

namespace platform {

namespace asio = boost::asio;

namespace {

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
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(tracked)});

    std::uint64_t id = engine.NextId();
    auto slot = asio::get_associated_cancellation_slot(pending->handler);
    if (slot.is_connected()) {
      slot.assign([&engine, id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) engine.Cancel(id);
      });
    }
    HopDone done = [pending](HopOutcome outcome) mutable {
      // Never run the handler on the engine's thread, and keep nothing of it there: the
      // handler and its tracked executor move into the posted operation, so they are
      // released on the handler's own thread. A copy left behind on the engine's thread
      // (of the executor, or of `pending` in this function object, which the transfer
      // keeps) would be released after the handler ran, when its io_context may be gone.
      // The operation is posted through an untracked copy of the executor: the queued
      // operation keeps the io_context's work itself, and the copies made while posting
      // hold none, so releasing them here touches nothing of the io_context.
      auto untracked = asio::prefer(pending->work, asio::execution::outstanding_work.untracked);
      asio::post(untracked, [pending = std::move(pending), outcome = std::move(outcome)]() mutable {
        asio::get_associated_cancellation_slot(pending->handler).clear();
        Handler h = std::move(pending->handler);
        pending.reset();
        std::move(h)(std::move(outcome));
      });
    };
    Failure error;
    std::unique_ptr<Transfer> t = Transfer::Create(id, hop, engine.settings(), done, &error);
    if (!t) {
      HopOutcome o;
      o.error = std::move(error);
      done(std::move(o));
      return;
    }
    engine.Start(std::move(t));
  };
  return asio::async_initiate<CompletionToken, void(HopOutcome)>(initiation, token, std::move(hop));
}

TransferSettings SettingsFor(const CurlClientOptions& o) {
  TransferSettings s;
  s.connect_timeout = o.connect_timeout;
  s.tcp_keepalive = o.tcp_keepalive;
  s.body_only_for_200 = o.body_only_for_200;
  s.resolve = o.resolve;
  return s;
}

}  // namespace

CurlClient::CurlClient(CurlClientOptions options)
    : options_(std::move(options)),
      engine_(std::make_unique<CurlEngine>(SettingsFor(options_), options_.max_idle_connections)) {}

CurlClient::~CurlClient() = default;

const ProxyRule& CurlClient::Proxy() {
  std::call_once(proxy_once_, [this] { proxy_ = ProxyRule(ReadProxyEnvironment()); });
  return proxy_;
}

asio::awaitable<Result<ClientAnswer>> CurlClient::Send(ClientRequest request) {
  // Errors are values here: a cancellation ends the exchange with a result, not a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  using Clock = std::chrono::steady_clock;
  using Kind = Failure::Kind;
  const Clock::time_point start = Clock::now();
  const std::string& first_method = request.method;

  Result<CurlUrl> parsed = ParseCurlUrl(request.url);
  if (!parsed) {
    co_return ExchangeFailure(Kind::kInvalid, first_method, request.url, parsed.error().message());
  }
  CurlUrl current = std::move(*parsed);
  std::string shown_url = request.url;  // as the caller wrote it, for the first hop

  HopRequest hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.headers = request.headers;
  hop.body = std::move(request.body);
  hop.body_status = request.body_status;
  int redirects = 0;
  bool carry_credentials = true;
  for (;;) {
    hop.url = current.url;
    hop.proxy.clear();
    if (options_.proxy_from_environment) {
      Result<std::string> proxy = Proxy().For(current.scheme, current.host, current.port);
      if (!proxy) {
        co_return ExchangeFailure(proxy.error().kind(), first_method, shown_url,
                                  proxy.error().message());
      }
      hop.proxy = std::move(*proxy);
    }
    hop.timeout = std::chrono::milliseconds(0);
    if (options_.exchange_timeout.count() > 0 || request.deadline != Clock::time_point{}) {
      Clock::time_point end = Clock::time_point::max();
      if (options_.exchange_timeout.count() > 0) end = start + options_.exchange_timeout;
      if (request.deadline != Clock::time_point{}) end = std::min(end, request.deadline);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) {
        co_return ExchangeFailure(Kind::kTimeout, first_method, shown_url,
                                  "exchange time limit of " +
                                      std::to_string(options_.exchange_timeout.count()) +
                                      " ms reached");
      }
      hop.timeout = left;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return ExchangeFailure(Kind::kCancelled, first_method, shown_url, "context canceled");
    }

    HopOutcome outcome = co_await AsyncHop(*engine_, hop, asio::use_awaitable);

    switch (outcome.kind) {
      case HopOutcome::Kind::kCancelled:
        co_return ExchangeFailure(Kind::kCancelled, first_method, shown_url, "context canceled");
      case HopOutcome::Kind::kFailed:
        co_return ExchangeFailure(outcome.error.kind(), first_method, shown_url,
                                  outcome.error.message());
      case HopOutcome::Kind::kAnswered:
        break;
    }
    if (!IsFollowedRedirect(outcome.status) || outcome.location.empty()) {
      ClientAnswer answer;
      answer.status = outcome.status;
      answer.body = std::move(outcome.body);
      answer.body_error = std::move(outcome.body_error);
      co_return answer;
    }

    Redirect redirect;
    redirect.first_method = first_method;
    redirect.method = hop.method;
    redirect.url = current.url;
    redirect.status = outcome.status;
    redirect.location = outcome.location;
    redirect.followed = redirects;
    redirect.credentials = carry_credentials;
    redirect.body = !hop.body.empty();
    Result<NextHopTo> next = NextHop(redirect, options_.max_redirects);
    if (!next) co_return next.error();
    redirects = next->followed;
    carry_credentials = next->credentials;
    hop.method = std::move(next->method);
    if (!next->body) hop.body.clear();
    hop.headers.clear();
    for (const ClientHeader& h : request.headers) {
      if (EqualsIgnoreAsciiCase(h.name, "Referer")) continue;
      if (!carry_credentials && IsCredential(h.name, options_.credential_headers)) continue;
      hop.headers.push_back(h);
    }
    if (next->referer) hop.headers.push_back({"Referer", RefererFor(current.url)});
    current = std::move(next->url);
    shown_url = current.url;
  }
}

}  // namespace platform
