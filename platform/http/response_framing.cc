#include "platform/http/response_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "platform/http/connection_registry.h"

namespace platform {

namespace http = boost::beast::http;

bool BodyForbidden(http::status s) {
  return http::to_status_class(s) == http::status_class::informational ||
         s == http::status::no_content || s == http::status::not_modified;
}

bool ExpectsContinue(const HttpRequest& req) {
  return req.version() >= 11 && boost::beast::iequals(req[http::field::expect], "100-continue");
}

bool CallerKeepsAlive(const HttpRequest& req) {
  // The field Beast's keep_alive() reads is the first Connection field: the
  // first of them in the list, as in its index.
  for (const auto& field : req) {
    if (field.name() != http::field::connection) continue;
    http::token_list tokens{field.value()};
    return req.version() < 11 ? tokens.exists("keep-alive") : !tokens.exists("close");
  }
  return req.version() >= 11;
}

bool KeepAliveAfter(const ServerConnection& c, const HttpRequest& req, unsigned status) {
  if (c.close_after() || c.peer_closed() || c.input_lost() || c.timed_out()) return false;
  if (c.registry().draining() || !CallerKeepsAlive(req)) return false;
  if (c.parser() == nullptr || c.parser()->is_done() || c.body() == ServerConnection::Body::kRead) {
    return true;
  }
  if (c.body() == ServerConnection::Body::kFailed) return false;
  if (ExpectsContinue(req) && !c.continue_sent()) return false;
  const auto remaining = c.parser()->content_length_remaining();
  if (status >= 400) {
    // Dropped only when all of it is here already: nothing is waited for.
    return remaining && *remaining <= c.buffer().size();
  }
  if (c.parser()->chunked()) return true;
  return remaining && *remaining <= c.options().unread_body_limit;
}

}  // namespace platform
