#include "cmd/scopegate/datasource.h"

#include <charconv>
#include <utility>

#include "cmd/scopegate/forward.h"
#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/metadata_filter.h"
#include "cmd/scopegate/service.h"
#include "platform/codec/form.h"

namespace scopegate {

namespace http = boost::beast::http;
using platform::LogValue;

namespace {

constexpr std::string_view kLabelPrefix = "/api/v1/label/";
constexpr std::string_view kLabelSuffix = "/values";
constexpr std::string_view kNameValuesPath = "/api/v1/label/__name__/values";

// The forwarded form with its match[] scoped, or the caller's bad match[].
boost::asio::awaitable<apiFuncResult> ForwardMatchers(Scopegate& s, Call& call,
                                                      const std::string& project_id,
                                                      NoMatchers none) {
  platform::Values params = ForwardedParams(call, *s.logger);
  if (auto bad = ScopeMatchParams(project_id, none, params)) co_return RefuseBadData(s, *bad);
  co_return co_await Forward(s, call, call.context().path(), std::move(params),
                             ForwardMode::kStream);
}

// The metadata `limit` as Prometheus reads it (a decimal integer, sign allowed):
// absent or empty is no limit, and so is a negative one.
std::optional<int64_t> ReadLimit(const platform::Values& params) {
  const std::string* text = platform::FirstValue(params, "limit");
  if (text == nullptr || text->empty()) return -1;
  std::string_view digits = *text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t limit = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return limit;
}

}  // namespace

apiFuncResult RefuseBadData(Scopegate& s, const BadData& bad) {
  s.logger->Debug(
      {{"msg", LogValue::Text("request refused: bad_data")}, {"err", LogValue::Error(bad.error)}});
  return apiFuncResult{BadDataBody(bad.error), 400, std::nullopt};
}

boost::asio::awaitable<apiFuncResult> Series(Scopegate& s, Call& call,
                                             const std::string& project_id) {
  co_return co_await ForwardMatchers(s, call, project_id, NoMatchers::kForwardNone);
}

boost::asio::awaitable<apiFuncResult> Labels(Scopegate& s, Call& call,
                                             const std::string& project_id) {
  co_return co_await ForwardMatchers(s, call, project_id, NoMatchers::kSelectProject);
}

// The route matched one segment between the prefix and the suffix (no "/" and
// no dot segment), so the decoded path names the label as received and joins
// the Prometheus path unchanged; forwarding escapes it.
boost::asio::awaitable<apiFuncResult> LabelValues(Scopegate& s, Call& call,
                                                  const std::string& project_id) {
  co_return co_await ForwardMatchers(s, call, project_id, NoMatchers::kSelectProject);
}

boost::asio::awaitable<apiFuncResult> Metadata(Scopegate& s, Call& call,
                                               const std::string& project_id) {
  platform::Values params = ForwardedParams(call, *s.logger);
  if (project_id.empty()) {
    co_return co_await Forward(s, call, call.context().path(), std::move(params),
                               ForwardMode::kStream);
  }
  // Prometheus would count its limit before the filter; count it after.
  std::optional<int64_t> limit = ReadLimit(params);
  if (!limit) co_return RefuseBadData(s, BadData{"limit must be a number"});
  params.erase("limit");

  platform::Values name_params;
  name_params["match[]"] = {ProjectSelector(project_id)};
  apiFuncResult names =
      co_await Forward(s, call, kNameValuesPath, std::move(name_params), ForwardMode::kBuffered);
  if (names.err || names.status != 200) co_return names;
  apiFuncResult answer =
      co_await Forward(s, call, call.context().path(), std::move(params), ForwardMode::kBuffered);
  if (answer.err || answer.status != 200) co_return answer;

  FilteredMetadata filtered = FilterMetadata(answer.data, names.data, *limit);
  if (!filtered.ok) {
    s.logger->Error({{"err", LogValue::Error(filtered.error)}});
    co_return apiFuncResult{"", 0, Error{500, std::move(filtered.error)}};
  }
  co_return apiFuncResult{std::move(filtered.body), 200, std::nullopt};
}

boost::asio::awaitable<apiFuncResult> BuildInfo(Scopegate& s, Call& call, const std::string&) {
  co_return co_await Forward(s, call, call.context().path(), ForwardedParams(call, *s.logger),
                             ForwardMode::kStream);
}

void DataSourceRoutes(Scopegate& s, platform::Router& router) {
  auto query = [](Scopegate& gate, Call& call,
                  const std::string& project_id) -> boost::asio::awaitable<apiFuncResult> {
    co_return co_await gate.query(call, project_id);
  };
  struct Route {
    const char* path;
    apiFunc op;
    bool post;  // Prometheus also takes the parameters as a url-encoded POST body
  };
  const Route routes[] = {
      {"/api/v1/series", Series, true},
      {"/api/v1/labels", Labels, true},
      {"/api/v1/query_exemplars", query, true},
      {"/api/v1/metadata", Metadata, false},
      {"/api/v1/status/buildinfo", BuildInfo, false},
  };
  for (const Route& r : routes) {
    router.Handle(http::verb::get, r.path, s.apiHandler(r.op));
    if (r.post) router.Handle(http::verb::post, r.path, s.apiHandler(r.op));
  }
  router.HandleSegment(http::verb::get, std::string(kLabelPrefix), std::string(kLabelSuffix),
                       s.apiHandler(LabelValues));
}

}  // namespace scopegate
