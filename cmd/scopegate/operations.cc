/*
 * Builds the handlers of the metrics and health endpoints. Each factory returns a coroutine lambda
 * that fills the response through one shared helper and finishes without awaiting anything. The
 * metrics and readiness handlers capture references, so every request reads the current figures or
 * state.
 */
#include "cmd/scopegate/operations.h"

#include <string>

#include "platform/metrics/text_format.h"

namespace scopegate {

namespace http = boost::beast::http;

namespace {

void Answer(platform::HttpResponse& res, http::status status, std::string_view content_type,
            std::string body) {
  res.result(status);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  // Must follow the body assignment: Content-Length is computed from the body as it stands here.
  res.prepare_payload();
}

}  // namespace

platform::Handler MetricsHandler(ServiceMetrics& metrics) {
  return [&metrics](platform::HttpResponse& res, platform::HttpRequest&,
                    platform::RequestContext&) -> boost::asio::awaitable<void> {
    Answer(res, http::status::ok, platform::kTextFormatContentType, metrics.Scrape());
    // With nothing to await, this statement is what makes the lambda a coroutine, as its awaitable
    // return type requires.
    co_return;
  };
}

platform::Handler HealthyHandler() {
  return [](platform::HttpResponse& res, platform::HttpRequest&,
            platform::RequestContext&) -> boost::asio::awaitable<void> {
    Answer(res, http::status::ok, "text/plain; charset=utf-8", "Scopegate is Healthy.\n");
    co_return;
  };
}

platform::Handler ReadyHandler(const Health& health) {
  return [&health](platform::HttpResponse& res, platform::HttpRequest&,
                   platform::RequestContext&) -> boost::asio::awaitable<void> {
    // Read on each request, so the answer switches between 200 and 503 without registering the
    // route again.
    if (health.ready()) {
      Answer(res, http::status::ok, "text/plain; charset=utf-8", "Scopegate is Ready.\n");
    } else {
      Answer(res, http::status::service_unavailable, "text/plain; charset=utf-8",
             "Scopegate is not ready.\n");
    }
    co_return;
  };
}

}  // namespace scopegate
