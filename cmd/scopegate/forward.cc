// Forwarding a scoped query to Prometheus.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cmd/scopegate/adjust.h"
#include "cmd/scopegate/service.h"
#include "platform/codec/form.h"
#include "platform/http/path.h"
#include "platform/text/method_word.h"

namespace scopegate {

namespace http = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;
using platform::LogValue;

namespace {

// True when the request's body is multipart: the form then holds its fields too,
// and those are not forwarded.
bool HasMultipartBody(platform::HttpRequest& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  return platform::MediaType(it->value()) == "multipart/form-data";
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Scopegate::query(Call& call, const std::string& projectId) {
  AdjustResult adjusted = ExpressionAdjuster(projectId).Adjust(call.FormValue("query"));
  if (!adjusted.ok) co_return apiFuncResult{"", 0, Error{500, std::move(adjusted.error)}};

  // The forwarded parameters: those of a url-encoded body first, then the URL's,
  // with the one scoped expression in place of every caller-given query. The form
  // already read holds exactly those, unless the body is multipart.
  platform::HttpRequest& req = call.request();
  platform::Values params;
  if (HasMultipartBody(req)) {
    platform::ParseQuery(call.context().raw_query(), &params);
  } else {
    params = call.Form();
  }
  params["query"] = {std::move(adjusted.text)};
  params.erase("all_projects");

  platform::Url target = prometheus_;
  target.path = platform::JoinPath(prometheus_.path, call.context().path());
  target.raw_path.clear();
  target.raw_query = platform::EncodeQuery(params);
  std::string targetText = target.String();
  logger->Debug({{"msg", LogValue::Text(targetText)}});

  platform::Result<platform::Url> check = platform::ParseUrl(targetText);
  if (!check) {
    std::string cause = check.error().message();
    logger->Error({{"err", LogValue::Error(cause)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(cause)}};
  }

  auto cancelled = [&]() {
    std::string cause =
        platform::MethodWord(req.method_string()) + " \"" + targetText + "\": context canceled";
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
