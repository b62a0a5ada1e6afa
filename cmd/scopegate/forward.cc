// Forwarding a request to Prometheus: the one road that every upstream route takes.

#include "cmd/scopegate/forward.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cmd/scopegate/adjust.h"
#include "cmd/scopegate/service.h"
#include "platform/codec/form.h"
#include "platform/http/path.h"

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

std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

// A JSON string literal of `text` (quotes, backslashes and control characters escaped).
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Answers up to this size are read whole and sent in one write; longer ones are streamed.
constexpr size_t kRelayWholeLimit = 256 * 1024;

apiFuncResult Failure(Scopegate& s, std::string_view what) {
  std::string cause(what);
  s.logger->Error({{"err", LogValue::Error(cause)}});
  return apiFuncResult{"", 0, Error{500, std::move(cause)}};
}

// Relays `answer` to the caller. A short answer (up to kRelayWholeLimit, the common case) is
// read whole and returned, to be sent in one write with the route's own answer; a longer one
// is streamed through the context's writer as it arrives, holding at most that much plus one
// piece. When the upstream fails after the answer has begun, the answer is aborted: the
// caller's connection closes without a complete answer.
template <typename Context>
boost::asio::awaitable<apiFuncResult> Relay(Scopegate& s, Context& ctx, platform::Exchange& answer,
                                            std::string_view method, std::string_view url) {
  std::string body;
  if (auto n = answer.content_length()) body.reserve(std::min<uint64_t>(*n, kRelayWholeLimit));
  std::string_view piece;
  for (;;) {
    if (!co_await answer.Read(&piece)) co_return Failure(s, answer.error());
    if (piece.empty()) co_return apiFuncResult{std::move(body), answer.status(), std::nullopt};
    if (body.size() + piece.size() > kRelayWholeLimit) break;
    body.append(piece);
  }
  if constexpr (requires { ctx.writer(); }) {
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
    // The caller is gone or too slow: the upstream exchange is dropped with this frame.
    auto gone = [&] {
      return MethodWord(method) + " \"" + std::string(url) + "\": context canceled";
    };
    if (!co_await writer.Begin(head, answer.content_length())) co_return left(gone());
    if (!co_await writer.Write(body)) co_return left(gone());
    body.clear();
    body.shrink_to_fit();
    do {
      if (!co_await writer.Write(piece)) co_return left(gone());
      if (!co_await answer.Read(&piece)) co_return left(answer.error());
    } while (!piece.empty());
    if (!co_await writer.Finish()) co_return left(gone());
    // The route's own answer is ignored once the writer has begun.
    co_return apiFuncResult{"", answer.status(), std::nullopt};
  } else {
    // Without a streaming writer the answer is held whole, within the buffered bound.
    do {
      if (body.size() + piece.size() > kForwardBufferLimit) {
        co_return Failure(s, answer.error().empty()
                                 ? std::string("answer longer than ") +
                                       std::to_string(kForwardBufferLimit) + " bytes"
                                 : answer.error());
      }
      body.append(piece);
      if (!co_await answer.Read(&piece)) co_return Failure(s, answer.error());
    } while (!piece.empty());
    co_return apiFuncResult{std::move(body), answer.status(), std::nullopt};
  }
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Forward(Scopegate& s, Call& call,
                                              std::string_view upstream_path,
                                              platform::Values params, ForwardMode mode) {
  platform::HttpRequest& req = call.request();
  platform::Url target = s.prometheusEndpoint();
  target.path = platform::JoinPath(target.path, upstream_path);
  target.raw_path.clear();
  target.raw_query = platform::EncodeQuery(params);
  std::string targetText = target.String();
  s.logger->Debug({{"msg", LogValue::Text(targetText)}});

  // Prometheus refuses a request line and headers over 1 MiB with a bare 431; say why here,
  // in the form of the API's own refusals, instead of sending what cannot be read.
  size_t requestTarget = target.path.size() + 1 + target.raw_query.size();
  if (requestTarget > kForwardTargetLimit) {
    std::string cause = "forwarded request target of " + std::to_string(requestTarget) +
                        " bytes exceeds the upstream's limit of " +
                        std::to_string(kForwardTargetLimit) + " bytes";
    s.logger->Error({{"err", LogValue::Error(cause)}});
    co_return apiFuncResult{
        R"({"status":"error","errorType":"bad_data","error":)" + JsonString(cause) + "}", 400,
        std::nullopt};
  }

  platform::UrlParse check = platform::ParseUrl(targetText);
  if (!check.ok) co_return Failure(s, std::move(check.error));

  std::string_view method = req.method_string();
  auto cancelled = [&]() {
    return Failure(s, MethodWord(method) + " \"" + targetText + "\": context canceled");
  };
  // A caller that left while its credentials were validated gets nothing sent on its
  // behalf: Prometheus is not asked, and no pooled connection is spent on it.
  if (call.context().PollPeerClosed()) co_return cancelled();

  // The caller going away abandons the forwarded exchange at once; its connection closes.
  ForwardRecord record = s.metrics.StartForward();
  auto opened =
      co_await (s.prometheusClient.Open(method, targetText) || call.context().PeerClosed());
  if (opened.index() == 1) {
    record.Cancelled();
    co_return cancelled();
  }
  platform::Exchange answer = std::move(std::get<0>(opened));
  if (!answer.ok()) {
    record.Failed(answer.error());
    co_return Failure(s, answer.error());
  }
  record.FirstByte();

  if (mode == ForwardMode::kBuffered) {
    std::string body;
    if (auto n = answer.content_length(); n && *n <= kForwardBufferLimit) body.reserve(*n);
    auto read =
        co_await (answer.ReadAll(&body, kForwardBufferLimit) || call.context().PeerClosed());
    if (read.index() == 1) {
      record.Cancelled();
      co_return cancelled();
    }
    if (!std::get<0>(read)) {
      record.Failed(answer.error());
      co_return Failure(s, answer.error());
    }
    record.Finished();
    co_return apiFuncResult{std::move(body), answer.status(), std::nullopt};
  }
  apiFuncResult relayed = co_await Relay(s, call.context(), answer, method, targetText);
  record.Ended(relayed.err);
  co_return relayed;
}

}  // namespace scopegate
