// The line formatter: values and timestamps as they appear in a log line.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when
// that byte does not start one. Overlong forms, surrogates and code points above
// U+10FFFF are invalid. Sets *is_replacement when the sequence is U+FFFD.
size_t ValidSequenceLength(std::string_view s, size_t i, bool* is_replacement) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  *is_replacement =
      (n == 3 && b0 == 0xEF && b1 == 0xBF && static_cast<unsigned char>(s[i + 2]) == 0xBD);
  return n;
}

bool NeedsQuoting(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    bool replacement = false;
    const size_t n = ValidSequenceLength(s, i, &replacement);
    if (n == 0 || replacement) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    size_t n = 1;
    bool replacement = false;
    if (b >= 0x80) {
      n = ValidSequenceLength(s, i, &replacement);
      if (n != 0 && !replacement) {
        i += n;
        continue;
      }
      if (n == 0) n = 1;  // each invalid byte is replaced on its own
    }
    out->append(s.substr(run, i - run));
    switch (b) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (b < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out->append(esc, sizeof esc);
        } else {
          out->append(kReplacement);
        }
    }
    i += n;
    run = i;
  }
  out->append(s.substr(run));
  out->push_back('"');
}

void AppendMaybeQuoted(std::string_view s, std::string* out) {
  if (NeedsQuoting(s)) {
    AppendQuoted(s, out);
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
