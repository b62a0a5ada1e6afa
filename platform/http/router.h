// Router: exact method-and-path routes, plus the automatic answers for every
// request that has no route.
//
// A route matches when the request's method is the route's and its decoded
// path equals the route's path byte for byte. A segment route (HandleSegment)
// matches a decoded path made of its prefix, one segment and its suffix; exact
// routes are looked at first. For any other request the
// router answers by itself, in this order:
//   1. Redirect (only when the method has routes, is not CONNECT, and the path
//      is not "/"): 301 for GET, 307 for any other method.
//        - the path with its final "/" removed, or with a "/" added, is a
//          route of the method; otherwise
//        - the path, cleaned (CleanRequestPath) and compared without regard
//          to letter case, with one final "/" more or less, is a route of the
//          method; the redirect goes to that route's path as registered.
//      `Location` is the new path with the request's query text, every
//      non-ASCII byte percent-escaped; an absolute-form target's scheme and
//      host are left out, so that no redirect names another host. A GET
//      answer also has an HTML body linking there.
//   2. OPTIONS on a path that has routes: 200, `Allow`, empty body.
//   3. Another method on a path that has routes for other methods: 405 with
//      `Allow` and the text "Method Not Allowed".
//   4. Otherwise 404 with the text "404 page not found".
// `Allow` lists the methods routed at the path (registration order), leaving
// out OPTIONS and, for a 405, the request's own method, then "OPTIONS". The
// 404 and 405 answers are plain text: `Content-Type` "text/plain;
// charset=utf-8", `X-Content-Type-Options` "nosniff", body text + "\n". HEAD is
// only what is registered for HEAD: it is not served as GET.
//
// Serve records in the RequestContext the route it matched: the registered
// path, or kUnroutedWord for the answers above.
//
// Thread-safety: build the router on one thread with Handle, then share it;
// Serve and the other const members may run concurrently from any thread.

#ifndef SCOPEGATE_PLATFORM_HTTP_ROUTER_H_
#define SCOPEGATE_PLATFORM_HTTP_ROUTER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request_context.h"

namespace platform {

class Router {
 public:
  static constexpr std::string_view kUnroutedWord = "unrouted";

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `h` for `method` on `path`. A second registration of the same
  // method and path replaces the first.
  // REQUIRES: method is a known verb (not http::verb::unknown); the router is
  // not yet being served.
  void Handle(http::verb method, std::string path, Handler h);

  // Registers `h` for `method` on every decoded path `prefix` + S + `suffix`
  // where S is one path segment: not empty, without "/", and neither "." nor
  // "..". The handler reads S from the path itself. Segment routes take part
  // in the trailing-slash redirect and in the Allow list, not in the
  // fixed-path redirect.
  // REQUIRES: as for Handle.
  void HandleSegment(http::verb method, std::string prefix, std::string suffix, Handler h);

  // Routes one request: returns the matching handler's awaitable, or writes the
  // router's own answer (redirect, OPTIONS, 405 or 404) into `res` and returns
  // one that does nothing. The routing, ctx.route() and the router's own answer
  // happen in the call; the handler runs when the awaitable is awaited.
  boost::asio::awaitable<void> Serve(HttpResponse& res, HttpRequest& req,
                                     RequestContext& ctx) const;

  // The handler registered for exactly `method` and `path`, or nullptr.
  const Handler* Find(http::verb method, std::string_view path) const;

  // Writes the router's own answer for a request that Find does not route.
  void RespondUnrouted(HttpResponse& res, const HttpRequest& req, const RequestContext& ctx) const;

 private:
  struct Route {
    http::verb method;
    Handler handler;
  };
  using Table = std::map<std::string, std::vector<Route>, std::less<>>;
  struct SegmentRoute {
    std::string prefix;
    std::string suffix;
    std::string pattern;  // prefix + "{}" + suffix: the route's name in figures
    Route route;
    bool Matches(std::string_view path) const;
  };

  bool HasRoutes(http::verb method) const;
  // The registered path that `path` names once cleaned and case-folded, or
  // nullptr.
  const std::string* FindFixedPath(http::verb method, std::string_view path) const;
  // The Allow text for `path`, leaving out `skip`; "" when nothing is routed.
  std::string Allowed(std::string_view path, http::verb skip) const;

  Table routes_;
  // The same entries by path, for Serve's lookup of each request: an open-addressed table
  // (a power of two of slots, at most half of them used), so that a lookup is one hash and
  // mostly one comparison instead of a comparison per level of the tree. The views are of
  // routes_'s keys, which never move.
  struct PathSlot {
    std::string_view path;
    const Table::value_type* entry = nullptr;  // null: a free slot
  };
  static size_t PathHash(std::string_view path);
  void IndexPaths();
  const Table::value_type* FindPath(std::string_view path) const;
  std::vector<PathSlot> path_slots_;
  std::vector<SegmentRoute> segment_routes_;  // in registration order
  std::vector<http::verb> methods_;           // every method that has a route
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_HTTP_ROUTER_H_
