/*
 * Keeps handlers by method and path, picks the one for a request, and answers by itself when there
 * is none. Registration fills the sorted map routes_, the segment routes and the list of methods
 * in use, and rebuilds a hash index whose slots point into the map, so it must be over before
 * requests are served. Serving probes the index, then tries the segment routes in registration
 * order, and on a miss works through redirect, Allow answer and 404. The lookups behind those
 * answers read the map, not the index.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/codec/url.h"
#include "platform/http/path.h"
#include "platform/text/casemap.h"
#include "platform/text/html_escape.h"
#include "platform/text/percent.h"

namespace platform {
namespace {

// The awaitable of a request the router answered by itself: nothing is left to do.
boost::asio::awaitable<void> Answered() { co_return; }

// An empty result means there is nothing to compare: `p` has no final slash, or is "/" alone.
// Callers must test for it.
std::string_view WithoutFinalSlash(std::string_view p) {
  return (!p.empty() && p.back() == '/') ? p.substr(0, p.size() - 1) : std::string_view();
}

void PlainText(HttpResponse& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(text);
  res.body() += '\n';
}

// The new URL is a path on this server, whatever host an absolute-form target
// named: a redirect never sends the caller to another host.
void Redirect(HttpResponse& res, const HttpRequest& req, const RequestContext& ctx,
              std::string_view new_path) {
  std::string url = Escape(new_path, UrlPart::kPath);
  if (ctx.has_query()) {
    url += '?';
    url += ctx.raw_query();
  }
  // A 307 makes the client repeat the same method and body at the new URL; after a 301 many
  // clients switch to GET, which only a GET can bear.
  const bool get = req.method() == http::verb::get;
  res.result(get ? http::status::moved_permanently : http::status::temporary_redirect);
  // Bytes outside ASCII, which a header value must not carry raw, are escaped; the URL's
  // own escapes and structure are kept.
  PercentOptions lower;
  lower.lower_hex = true;
  std::string location;
  AppendPercentEncoded(url, PercentSet::kNonAscii, &location, lower);
  res.set(http::field::location, location);
  if (get) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    std::string& body = res.body();
    body = "<a href=\"";
    // The query is the caller's own text, so quotes and angle brackets in it must not end the
    // attribute.
    AppendHtmlEscaped(url, &body);
    body += "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

// The length and the last eight bytes, mixed: the routes' paths differ there. A caller's
// path that lands on a route's slots costs a comparison or two more, no more (the table
// holds the routes alone, and half of it is free).
size_t Router::PathHash(std::string_view path) {
  uint64_t tail = 0;
  const size_t n = std::min<size_t>(path.size(), sizeof tail);
  if (n != 0) std::memcpy(&tail, path.data() + path.size() - n, n);
  // The product's high bits depend on all the input bits, so they are shifted down to where the
  // callers' mask picks the slot.
  return static_cast<size_t>((tail ^ path.size()) * 0x9e3779b97f4a7c15ull >> 32);
}

void Router::IndexPaths() {
  // Five paths need at least 10 slots and get 16. With half the slots free, a probe always meets a
  // free one, which is what ends the loops here and in FindPath.
  size_t size = 8;
  while (size < 2 * routes_.size()) size *= 2;
  path_slots_.assign(size, PathSlot{});
  for (const Table::value_type& entry : routes_) {
    size_t i = PathHash(entry.first) & (size - 1);
    while (path_slots_[i].entry != nullptr) i = (i + 1) & (size - 1);
    path_slots_[i] = PathSlot{entry.first, &entry};
  }
}

const Router::Table::value_type* Router::FindPath(std::string_view path) const {
  // Before the first Handle there are no slots, and the mask below would wrap around to all ones.
  if (path_slots_.empty()) return nullptr;
  const size_t mask = path_slots_.size() - 1;
  for (size_t i = PathHash(path) & mask; path_slots_[i].entry != nullptr; i = (i + 1) & mask) {
    if (path_slots_[i].path == path) return path_slots_[i].entry;
  }
  return nullptr;
}

void Router::Handle(http::verb method, std::string path, Handler h) {
  const auto [entry, added] = routes_.try_emplace(std::move(path));
  // Only a new path changes the index: its slots point at the map entry, whose vector of routes
  // may grow or change without them.
  if (added) IndexPaths();
  std::vector<Route>& routes = entry->second;
  auto same = std::find_if(routes.begin(), routes.end(),
                           [method](const Route& r) { return r.method == method; });
  if (same != routes.end()) {
    same->handler = std::move(h);
  } else {
    routes.push_back(Route{method, std::move(h)});
  }
  if (!HasRoutes(method)) methods_.push_back(method);
}

void Router::HandleSegment(http::verb method, std::string prefix, std::string suffix, Handler h) {
  // Built before the moves below empty `prefix` and `suffix`. An equal registration is added, not
  // replaced, and the earlier one wins in Find and Serve.
  std::string pattern = prefix + "{}" + suffix;
  segment_routes_.push_back(SegmentRoute{std::move(prefix), std::move(suffix), std::move(pattern),
                                         Route{method, std::move(h)}});
  if (!HasRoutes(method)) methods_.push_back(method);
}

bool Router::SegmentRoute::Matches(std::string_view path) const {
  // Leaves at least one byte for the segment and keeps prefix and suffix from sharing bytes: with
  // "/a/" and "/b", the path "/a/b" passes both tests below, but its 4 bytes are fewer than the 5
  // the two need.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
  const std::string_view segment =
      path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return segment.find('/') == std::string_view::npos && segment != "." && segment != "..";
}

const Handler* Router::Find(http::verb method, std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (const Route& r : it->second) {
      if (r.method == method) return &r.handler;
    }
  }
  // Also reached when the exact path exists without this method, as in Serve; the two must agree
  // on what is routed.
  for (const SegmentRoute& s : segment_routes_) {
    if (s.route.method == method && s.Matches(path)) return &s.route.handler;
  }
  return nullptr;
}

bool Router::HasRoutes(http::verb method) const {
  return std::find(methods_.begin(), methods_.end(), method) != methods_.end();
}

const std::string* Router::FindFixedPath(http::verb method, std::string_view path) const {
  const std::string clean = CleanRequestPath(path);
  const std::string_view clean_trimmed = WithoutFinalSlash(clean);
  const std::string* near = nullptr;  // a match with one final "/" more or less
  for (const auto& [route_path, routes] : routes_) {
    const bool has_method = std::any_of(routes.begin(), routes.end(),
                                        [method](const Route& r) { return r.method == method; });
    if (!has_method) continue;
    // An equal path wins at once, while a match that differs by a final slash is only remembered,
    // since an equal one may still follow in the map's order.
    if (EqualCaseMapped(clean, route_path)) return &route_path;
    if (near) continue;
    const std::string_view route_trimmed = WithoutFinalSlash(route_path);
    if ((!clean_trimmed.empty() && EqualCaseMapped(clean_trimmed, route_path)) ||
        (!route_trimmed.empty() && EqualCaseMapped(clean, route_trimmed))) {
      near = &route_path;
    }
  }
  return near;
}

std::string Router::Allowed(std::string_view path, http::verb skip) const {
  std::string allow;
  auto add = [&](const Route& r) {
    if (r.method == http::verb::options || r.method == skip) return;
    allow += http::to_string(r.method);
    allow += ", ";
  };
  if (auto it = routes_.find(path); it != routes_.end()) {
    for (const Route& r : it->second) add(r);
  }
  for (const SegmentRoute& s : segment_routes_) {
    if (s.Matches(path)) add(s.route);
  }
  // Empty also when the path has only OPTIONS or `skip` routes, which the callers then answer with
  // 404. Otherwise the last ", " is completed below, as in "GET, POST, OPTIONS".
  if (allow.empty()) return "";
  allow += "OPTIONS";
  return allow;
}

void Router::RespondUnrouted(HttpResponse& res, const HttpRequest& req,
                             const RequestContext& ctx) const {
  const http::verb method = req.method();
  const std::string_view path = ctx.path();

  if (HasRoutes(method) && method != http::verb::connect && path != "/") {
    std::string_view trimmed = WithoutFinalSlash(path);
    // For "/docs/" this looks up "/docs"; the step after it tries "/docs/" for "/docs". Both go
    // through Find, so segment routes count too.
    if (path.size() > 1 && !trimmed.empty() && Find(method, trimmed)) {
      Redirect(res, req, ctx, trimmed);
      return;
    }
    std::string slashed(path);
    slashed += '/';
    if (Find(method, slashed)) {
      Redirect(res, req, ctx, slashed);
      return;
    }
    // The path found differs from the request's, or Find would have routed it, so the redirect
    // does not point back at itself.
    if (const std::string* fixed = FindFixedPath(method, path)) {
      Redirect(res, req, ctx, *fixed);
      return;
    }
  }

  if (method == http::verb::options) {
    std::string allow = Allowed(path, http::verb::options);
    if (!allow.empty()) {
      res.result(http::status::ok);
      res.set(http::field::allow, allow);
      res.body().clear();
      return;
    }
  } else {
    std::string allow = Allowed(path, method);
    if (!allow.empty()) {
      res.set(http::field::allow, allow);
      PlainText(res, http::status::method_not_allowed, "Method Not Allowed");
      return;
    }
  }
  PlainText(res, http::status::not_found, "404 page not found");
}

// Not a coroutine itself: a routed request runs as its handler's coroutine, with no frame of
// the router's around it.
boost::asio::awaitable<void> Router::Serve(HttpResponse& res, HttpRequest& req,
                                           RequestContext& ctx) const {
  // A path registered only for other methods falls through to the segment routes: with POST on
  // "/a/x" and a segment route for GET on "/a/{}", GET "/a/x" runs the latter.
  if (const Table::value_type* entry = FindPath(ctx.path())) {
    const auto& [path, routes] = *entry;
    for (const Route& r : routes) {
      if (r.method != req.method()) continue;
      ctx.route_ = path;
      return r.handler(res, req, ctx);
    }
  }
  for (const SegmentRoute& s : segment_routes_) {
    if (s.route.method != req.method() || !s.Matches(ctx.path())) continue;
    ctx.route_ = s.pattern;
    return s.route.handler(res, req, ctx);
  }
  ctx.route_ = kUnroutedWord;
  RespondUnrouted(res, req, ctx);
  return Answered();
}

}  // namespace platform
