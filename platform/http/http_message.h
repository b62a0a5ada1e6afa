// The server's message types: the request a handler reads and the answer it
// makes.
//
// Their fields live in the connection's FieldArena for the request the server
// reads and the answer it makes (no allocation per field), and on the heap for
// any other message of these types (FieldAllocator made without an arena).

#ifndef SCOPEGATE_PLATFORM_HTTP_HTTP_MESSAGE_H_
#define SCOPEGATE_PLATFORM_HTTP_HTTP_MESSAGE_H_

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/net/field_arena.h"

namespace platform {

using HttpFields = boost::beast::http::basic_fields<FieldAllocator<char>>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body, HttpFields>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body, HttpFields>;

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_HTTP_MESSAGE_H_
