// Forwarding scoped parameters to Prometheus.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cmd/scopegate/service.h"
#include "platform/http/path.h"

namespace scopegate {

namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;
using platform::LogValue;

namespace {

std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Scopegate::forward(Call& call, std::string_view upstream_path,
                                                         platform::Values params) {
  platform::HttpRequest& req = call.request();
  platform::Url target = prometheus_;
  target.path = platform::JoinPath(prometheus_.path, upstream_path);
  target.raw_path.clear();
  target.raw_query = platform::EncodeQuery(params);
  std::string targetText = target.String();
  logger->Debug({{"msg", LogValue::Text(targetText)}});

  platform::UrlParse check = platform::ParseUrl(targetText);
  if (!check.ok) {
    logger->Error({{"err", LogValue::Error(check.error)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(check.error)}};
  }

  auto cancelled = [&]() {
    std::string cause =
        MethodWord(req.method_string()) + " \"" + targetText + "\": context canceled";
    logger->Error({{"err", LogValue::Error(cause)}});
    return apiFuncResult{"", 0, Error{500, std::move(cause)}};
  };
  // A caller that left while its credentials were validated gets nothing sent
  // on its behalf: Prometheus is not asked, and no pooled connection is spent
  // on a transfer that would be cancelled as soon as it started.
  if (call.context().PollPeerClosed()) co_return cancelled();

  platform::ClientRequest forwarded;
  forwarded.method = std::string(req.method_string());
  forwarded.url = targetText;

  // The caller going away abandons the forwarded transfer at once.
  auto outcome =
      co_await (prometheusClient.Send(std::move(forwarded)) || call.context().PeerClosed());
  if (outcome.index() == 1) co_return cancelled();
  platform::ClientResult answer = std::move(std::get<0>(outcome));
  if (!answer.ok) {
    logger->Error({{"err", LogValue::Error(answer.error)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(answer.error)}};
  }
  if (!answer.body_error.empty()) {
    logger->Error({{"err", LogValue::Error(answer.body_error)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(answer.body_error)}};
  }
  co_return apiFuncResult{std::move(answer.body), static_cast<int>(answer.status), std::nullopt};
}

}  // namespace scopegate
