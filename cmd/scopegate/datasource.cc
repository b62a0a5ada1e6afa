#include "cmd/scopegate/datasource.h"

#include <charconv>
#include <utility>

#include "cmd/scopegate/forwarded_params.h"
#include "cmd/scopegate/forwarder.h"
#include "cmd/scopegate/metadata_filter.h"
#include "cmd/scopegate/service.h"
#include "platform/codec/form.h"

namespace scopegate {

namespace {

constexpr std::string_view kNameValuesPath = "/api/v1/label/__name__/values";

// The forwarded form with its match[] scoped, or the caller's bad match[].
boost::asio::awaitable<apiFuncResult> ForwardMatchers(Scopegate& s, ApiRequest& request,
                                                      const std::string& project_id,
                                                      NoMatchers none) {
  platform::Values params = ForwardedParams(request, *s.logger);
  if (auto bad = ScopeMatchParams(project_id, none, params))
    co_return s.forwarder().RefuseBadData(*bad);
  co_return co_await s.forwarder().Forward(request, request.context().path(), std::move(params),
                                           ForwardMode::kStream);
}

// The metadata `limit` as Prometheus reads it (a decimal integer, sign allowed):
// absent or empty is no limit, and so is a negative one.
std::optional<int64_t> ReadLimit(const platform::Values& params) {
  const std::string* text = platform::FirstValue(params, "limit");
  if (text == nullptr || text->empty()) return -1;
  std::string_view digits = *text;
  // from_chars takes a minus sign but no plus, so one leading plus is dropped: "+10" reads as 10.
  // "+-5" keeps its plus and is refused, since stripping it would let it pass as -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t limit = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  // Trailing text such as "10x" stops the parse before the end, and a number beyond int64_t sets
  // ec; both count as unreadable, not as no limit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return limit;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Series(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id) {
  co_return co_await ForwardMatchers(s, request, project_id, NoMatchers::kForwardNone);
}

boost::asio::awaitable<apiFuncResult> Labels(Scopegate& s, ApiRequest& request,
                                             const std::string& project_id) {
  co_return co_await ForwardMatchers(s, request, project_id, NoMatchers::kSelectProject);
}

// The route matched one segment between the prefix and the suffix (no "/" and
// no dot segment), so the decoded path names the label as received and joins
// the Prometheus path unchanged; forwarding escapes it.
boost::asio::awaitable<apiFuncResult> LabelValues(Scopegate& s, ApiRequest& request,
                                                  const std::string& project_id) {
  co_return co_await ForwardMatchers(s, request, project_id, NoMatchers::kSelectProject);
}

boost::asio::awaitable<apiFuncResult> Metadata(Scopegate& s, ApiRequest& request,
                                               const std::string& project_id) {
  platform::Values params = ForwardedParams(request, *s.logger);
  if (project_id.empty()) {
    co_return co_await s.forwarder().Forward(request, request.context().path(), std::move(params),
                                             ForwardMode::kStream);
  }
  // Prometheus would count its limit before the filter; count it after.
  std::optional<int64_t> limit = ReadLimit(params);
  if (!limit) co_return s.forwarder().RefuseBadData(BadData{"limit must be a number"});
  params.erase("limit");

  platform::Values name_params;
  name_params["match[]"] = {ProjectSelector(project_id)};
  apiFuncResult names = co_await s.forwarder().Forward(
      request, kNameValuesPath, std::move(name_params), ForwardMode::kBuffered);
  if (names.err || names.status != 200) co_return names;
  apiFuncResult answer = co_await s.forwarder().Forward(request, request.context().path(),
                                                        std::move(params), ForwardMode::kBuffered);
  if (answer.err || answer.status != 200) co_return answer;

  platform::Result<std::string> filtered = FilterMetadata(answer.data, names.data, *limit);
  if (!filtered) co_return s.forwarder().Unanswered(filtered.error().message());
  co_return apiFuncResult{std::move(*filtered), 200, std::nullopt};
}

boost::asio::awaitable<apiFuncResult> BuildInfo(Scopegate& s, ApiRequest& request,
                                                const std::string&) {
  co_return co_await s.forwarder().Forward(request, request.context().path(),
                                           ForwardedParams(request, *s.logger), ForwardMode::kStream);
}

}  // namespace scopegate
