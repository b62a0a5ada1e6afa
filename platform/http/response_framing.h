// How an answer is framed and whether its connection stays open after it:
// the rules the session and the ResponseWriter share.
//
// Internal to the server; pure functions of the connection's state, used on
// its thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_RESPONSE_FRAMING_H_
#define SCOPEGATE_PLATFORM_HTTP_RESPONSE_FRAMING_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/server_connection.h"

namespace platform {

// Status codes whose answers never carry a body.
bool BodyForbidden(boost::beast::http::status s);

// True for an HTTP/1.1 request that waits for "100 Continue" before its body.
bool ExpectsContinue(const HttpRequest& req);

// What req.keep_alive() says (the caller asks for the connection to stay
// open), read in one pass over the request's fields rather than a search of
// their index.
bool CallerKeepsAlive(const HttpRequest& req);

// True when the connection can serve another request after answering `req`
// with `status`: the caller asked for it, the server is not draining, nothing
// was lost or failed on the connection, and the request's unread body (if
// any) is small enough to be read and dropped: at most
// options.unread_body_limit bytes by its Content-Length, or chunked (then it
// is dropped up to that limit, and the connection closes if it is longer). A
// body the caller is waiting to be asked for (Expect: 100-continue) is never
// awaited, and neither is the rest of a body behind a refusal (a status of 400
// or more): a caller the service turned away, without credentials say, holds
// no connection by sending its body slowly.
bool KeepAliveAfter(const ServerConnection& c, const HttpRequest& req, unsigned status);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_RESPONSE_FRAMING_H_
