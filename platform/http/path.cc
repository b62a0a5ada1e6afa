#include "platform/http/path.h"

namespace platform {
namespace {

// Appends the segments of `p` to `out`, resolving "." and "..". `out` holds
// what is already there (the root "/" for a rooted path, or nothing); `rooted`
// says whether ".." segments that cannot be resolved are dropped (rooted) or
// kept (relative).
void AppendSegments(std::string_view p, bool rooted, std::string& out) {
  const size_t root = out.size();
  size_t floor = root;  // ".." never removes text before this point
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        if (out.size() > root) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > root) out += '/';
    out += seg;
  }
}

bool EndsWithDotSegment(std::string_view p) {
  return p == "." || (p.size() >= 2 && p.substr(p.size() - 2) == "/.");
}

}  // namespace

std::string CleanRequestPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 2);
  out += '/';
  AppendSegments(p, /*rooted=*/true, out);
  const bool trailing = !p.empty() && (p.back() == '/' || EndsWithDotSegment(p));
  if (trailing && out.size() > 1) out += '/';
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  AppendSegments(p, rooted, out);
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return CleanPath(joined);
}

}  // namespace platform
