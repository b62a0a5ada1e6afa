// Reading the fields of a multipart/form-data body (RFC 7578 over RFC 2046 framing).
//
// The body is already in memory, so the reader walks it with offsets and copies only the field
// names and values it keeps.

#include <string>
#include <string_view>

#include "platform/codec/form.h"
#include "platform/text/ascii.h"

namespace platform {
namespace {

// What a part's header block says about it.
struct PartHeaders {
  bool malformed = false;
  bool has_disposition = false;
  std::string disposition;  // the first Content-Disposition, continuation lines folded in
};

class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary)
      : body_(body), dash_(std::string("--").append(boundary)), nl_("\r\n") {}

  void Read(size_t budget, Values* values) {
    if (!SkipPreamble()) return;
    size_t held = 0;
    while (true) {
      PartHeaders headers;
      size_t boundary_line;
      size_t content_begin = pos_, content_end = pos_;
      if (ReadHeaders(&headers)) {
        content_begin = pos_;
        content_end = FindContentEnd(pos_, &boundary_line);
        if (content_end == std::string_view::npos) return;  // the part never ends
      } else {
        if (pos_ >= body_.size()) return;  // the header block never ends
        // The header block ran into the next boundary line: skip the part, keep the framing.
        headers.malformed = true;
        boundary_line = pos_;
      }
      std::string_view name;
      bool is_file = false;
      if (Field(headers, &name, &is_file)) {
        const std::string_view content = body_.substr(content_begin, content_end - content_begin);
        held += name.size() + content.size();
        if (held > budget) return;
        if (!is_file) (*values)[std::string(name)].emplace_back(content);
      }
      pos_ = boundary_line;
      const std::string_view line = NextLine();
      if (IsFinal(line) || !IsDelimiter(line)) return;
    }
  }

 private:
  // The line at pos_, its line end included (none at the end of the body); advances pos_.
  std::string_view NextLine() {
    const size_t nl = body_.find('\n', pos_);
    const size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
    const std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  // "--boundary", optional blanks, line end. The first such line also settles whether the
  // body's lines end in CRLF or in a bare LF.
  bool IsDelimiter(std::string_view line, bool first = false) {
    if (!line.starts_with(dash_)) return false;
    std::string_view rest = line.substr(dash_.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (first && rest == "\n") nl_ = "\n";
    return rest == nl_;
  }

  // "--boundary--", optional blanks, then a line end or the end of the body.
  bool IsFinal(std::string_view line) const {
    if (!line.starts_with(dash_) || !line.substr(dash_.size()).starts_with("--")) return false;
    std::string_view rest = line.substr(dash_.size() + 2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest.empty() || rest == nl_;
  }

  // Skips the text before the first boundary line. False when no part follows.
  bool SkipPreamble() {
    while (pos_ < body_.size()) {
      const std::string_view line = NextLine();
      if (IsDelimiter(line, /*first=*/true)) return true;
      if (IsFinal(line)) return false;
    }
    return false;
  }

  // Reads header lines up to the blank line that ends them, leaving pos_ after it. Returns
  // false, with pos_ at the offending line, when a boundary line comes first, or with pos_ at
  // the end of the body when the body ends first.
  bool ReadHeaders(PartHeaders* headers) {
    bool first = true, in_disposition = false;
    while (pos_ < body_.size()) {
      const size_t line_begin = pos_;
      std::string_view line = NextLine();
      if (!line.ends_with('\n')) break;
      if (IsDelimiter(line) || IsFinal(line)) {
        pos_ = line_begin;
        return false;
      }
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) return true;
      if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation of the previous header's value.
        if (first) headers->malformed = true;
        if (in_disposition) {
          headers->disposition.push_back(' ');
          headers->disposition.append(TrimBlanks(line));
        }
        continue;
      }
      first = false;
      in_disposition = false;
      const size_t colon = line.find(':');
      const std::string_view key = line.substr(0, colon);
      bool valid_key = colon != std::string_view::npos && !key.empty();
      for (char c : key) valid_key = valid_key && IsHttpTokenChar(c);
      if (!valid_key) {
        headers->malformed = true;
        continue;
      }
      if (!headers->has_disposition && EqualsIgnoreAsciiCase(key, "Content-Disposition")) {
        headers->has_disposition = true;
        in_disposition = true;
        headers->disposition.assign(TrimBlanks(line.substr(colon + 1)));
      }
    }
    pos_ = body_.size();
    return false;
  }

  // Whether the bytes at `at` may follow "--boundary" on a boundary line.
  bool EndsBoundary(size_t at) const {
    if (at == body_.size()) return true;
    const char c = body_[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && at + 1 < body_.size() && body_[at + 1] == '-';
  }

  // The end of the content that starts at `from`: the line end before the next boundary line
  // (or `from` itself when the boundary line follows at once). Sets *boundary_line to where
  // that line begins. npos when no boundary line follows.
  size_t FindContentEnd(size_t from, size_t* boundary_line) const {
    if (body_.substr(from).starts_with(dash_) && EndsBoundary(from + dash_.size())) {
      *boundary_line = from;
      return from;
    }
    const std::string nl_dash = nl_ + dash_;
    for (size_t at = body_.find(nl_dash, from); at != std::string_view::npos;
         at = body_.find(nl_dash, at + 1)) {
      if (EndsBoundary(at + nl_dash.size())) {
        *boundary_line = at + nl_.size();
        return at;
      }
    }
    return std::string_view::npos;
  }

  // Whether the part is a named form-data field; sets *name and *is_file.
  bool Field(const PartHeaders& headers, std::string_view* name, bool* is_file) {
    if (headers.malformed || !headers.has_disposition) return false;
    disposition_ = ParseMediaType(headers.disposition);
    if (disposition_.type != "form-data" || !disposition_.params_ok) return false;
    const auto n = disposition_.params.find("name");
    if (n == disposition_.params.end() || n->second.empty()) return false;
    const auto f = disposition_.params.find("filename");
    *is_file = f != disposition_.params.end() && !f->second.empty();
    *name = n->second;
    return true;
  }

  std::string_view body_;
  std::string dash_;
  std::string nl_;
  size_t pos_ = 0;
  MediaTypeParse disposition_;  // the last part's disposition; Field's *name points into it
};

}  // namespace

void ReadMultipartFields(std::string_view body, std::string_view boundary, size_t budget,
                         Values* values) {
  MultipartReader(body, boundary).Read(budget, values);
}

}  // namespace platform
