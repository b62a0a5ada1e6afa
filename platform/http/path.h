// Slash-separated paths: the two ways of cleaning one. (Decoding and escaping
// a path for a URL are platform/codec's Unescape and Escape with UrlPart::kPath.)
//
// Two cleanings exist because two callers want different things. The router
// compares a cleaned request path with its routes and must still see whether
// the caller wrote a final "/" (CleanRequestPath keeps it). Joining an upstream
// prefix with a request path wants a plain, canonical file-style path
// (CleanPath and JoinPath drop a final "/").
//
// All functions are pure: they take views, return new strings and keep no
// state, so they may be called from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_PATH_H_
#define SCOPEGATE_PLATFORM_HTTP_PATH_H_

#include <string>
#include <string_view>

namespace platform {

// The router's cleaning: the result starts with "/"; runs of "/" become one;
// "." segments are dropped; each ".." removes the segment before it and never
// climbs above the root. A final "/" of `p` is kept, and so is the "/" before
// a final "." segment: "/a/b/" stays "/a/b/", "/a/." gives "/a/", "/a/b/.."
// gives "/a". The root is always plain "/"; an empty `p` gives "/".
std::string CleanRequestPath(std::string_view p);

// File-path cleaning: like CleanRequestPath, but no final "/" is kept (except
// for the root itself), a path that does not start with "/" stays relative
// (leading ".." segments of a relative path are kept), and the empty path
// gives ".".
std::string CleanPath(std::string_view p);

// Joins `a` and `b` with "/" and cleans the result with CleanPath. Empty
// elements are ignored; when both are empty the result is "".
// JoinPath("/prefix/", "/api/v1/query/") == "/prefix/api/v1/query".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_PATH_H_
