// How an error message names an HTTP method: `Get "http://h/x": context canceled`.
//
// Outgoing-request failures read like those of Go's HTTP client, which writes
// the method with only its first letter in upper case. Pure; safe from any
// thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_METHOD_WORD_H_
#define SCOPEGATE_PLATFORM_TEXT_METHOD_WORD_H_

#include <string>
#include <string_view>

namespace platform {

// `method` with every byte after the first lower-cased (ASCII only):
// "GET" -> "Get", "POST" -> "Post". An empty method is GET, as for an HTTP
// client, and gives "Get".
std::string MethodWord(std::string_view method);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_METHOD_WORD_H_
