/*
 * Builds the exposition by appending to one string: FormatText writes a family's header lines,
 * AppendSample its samples and FormatSampleValue the numbers. Histogram bounds use
 * FormatSampleValue too, so le labels and sample values are written alike. Names go out as they
 * are; only help text and label values are escaped.
 */
#include "platform/metrics/text_format.h"

#include <charconv>
#include <cmath>

namespace platform {

namespace {

// Escapes "\" and line feed, and double quote when `quote` (label values).
void AppendEscaped(std::string* out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      // A raw line feed would end the line early and split the sample or help text.
      out->append("\\n");
    } else if (c == '"' && quote) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

void AppendSample(std::string* out, const Sample& s) {
  out->append(s.name);
  if (!s.labels.empty()) {
    out->push_back('{');
    for (size_t i = 0; i < s.labels.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(s.labels[i].name).append("=\"");
      AppendEscaped(out, s.labels[i].value, /*quote=*/true);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  out->append(FormatSampleValue(s.value));
  out->push_back('\n');
}

}  // namespace

std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  char buf[32];
  std::to_chars_result r;
  // 250.0 is written "250", and negative zero "0"; 2.5 takes the other branch. The size test must
  // come before the cast, as converting a double outside the range of long long is undefined.
  if (v == std::trunc(v) && std::fabs(v) <= kExactIntegers) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  }
  // to_chars writes no terminating null, so the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

std::string FormatText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.samples.empty()) continue;
    out.append("# HELP ").append(f.name).push_back(' ');
    AppendEscaped(&out, f.help, /*quote=*/false);
    out.append("\n# TYPE ").append(f.name).push_back(' ');
    out.append(MetricTypeName(f.type)).push_back('\n');
    for (const Sample& s : f.samples) AppendSample(&out, s);
  }
  return out;
}

}  // namespace platform
