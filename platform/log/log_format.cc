// The line formatter: values and timestamps as they appear in a log line.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"
#include "platform/text/printable.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace platform {
namespace {

// Whether `s` must be quoted to read back as one value: a blank, "=", a quote, or a
// character the quoting escapes (a control, an invalid byte, U+FFFD).
bool NeedsQuoting(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    // An invalid byte and U+FFFD itself both come out as \ufffd, so both need quotes.
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError || IsTerminalControl(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendLogQuoted(std::string_view s, std::string* out) {
  QuoteOptions options;
  options.style = QuoteStyle::kLog;
  AppendQuoted(s, out, options);
}

// Where to cut `s` to keep at most `limit` bytes without splitting a UTF-8 character:
// `limit`, or the start of the valid sequence that crosses it.
// REQUIRES: s.size() > limit.
size_t CutLength(std::string_view s, size_t limit) {
  auto continuation = [s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  if (!continuation(limit)) return limit;
  size_t start = limit;
  while (start > 0 && limit - start < 3 && continuation(start)) --start;
  const DecodedRune d = DecodeRune(s.substr(start));
  return d.valid() && start + d.width > limit ? start : limit;
}

void AppendMaybeQuoted(std::string_view s, std::string* out) {
  if (s.size() > kMaxLogValueBytes) {
    const size_t keep = CutLength(s, kMaxLogValueBytes);
    AppendLogQuoted(s.substr(0, keep), out);
    out->pop_back();  // the closing quote goes after the marker
    out->append("...(");
    out->append(std::to_string(s.size() - keep));
    out->append(" more bytes)\"");
    return;
  }
  if (NeedsQuoting(s)) {
    AppendLogQuoted(s, out);
  } else {
    out->append(s);
  }
}

void AppendPadded(std::string* out, int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // the buffer holds any 64-bit value
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out->push_back('0');
  out->append(buf, end);
}

}  // namespace

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kDebug:
      return "debug";
    case Severity::kInfo:
      return "info";
    case Severity::kWarn:
      return "warn";
    case Severity::kError:
      return "error";
  }
  return "unknown";
}

void AppendLogValue(const LogValue& value, std::string* out) {
  switch (value.kind()) {
    case LogValue::Kind::kMissing:
      out->append("(MISSING)");
      return;
    case LogValue::Kind::kAbsent:
      out->append("null");
      return;
    case LogValue::Kind::kText:
    case LogValue::Kind::kError:
      // A bare null would read back as an absent value.
      if (value.data() == "null") {
        out->append("\"null\"");
      } else {
        AppendMaybeQuoted(value.data(), out);
      }
      return;
    case LogValue::Kind::kBytes:
      AppendMaybeQuoted(value.data(), out);
      return;
    case LogValue::Kind::kSeverity:
      out->append(SeverityName(value.severity()));
      return;
  }
}

void AppendLogTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> t, std::string* out) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(t - day);
  int y = static_cast<int>(ymd.year());
  if (y < 0) {
    out->push_back('-');
    y = -y;
  }
  AppendPadded(out, y, 4);
  out->push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out->push_back('-');
  AppendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out->push_back('T');
  AppendPadded(out, tod.hours().count(), 2);
  out->push_back(':');
  AppendPadded(out, tod.minutes().count(), 2);
  out->push_back(':');
  AppendPadded(out, tod.seconds().count(), 2);
  int64_t frac = tod.subseconds().count();
  if (frac != 0) {
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out->push_back('.');
    AppendPadded(out, frac, digits);
  }
  out->push_back('Z');
}

}  // namespace platform
