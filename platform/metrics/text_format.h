// The Prometheus text exposition format, version 0.0.4: how a scrape's
// families become the body of a /metrics answer.
//
// Each family with at least one sample is written as
//   # HELP <name> <help, with "\" and line feeds escaped>
//   # TYPE <name> <counter|gauge|histogram>
// followed by one line per sample: the sample name, the labels in braces when
// there are any (values with "\", double quote and line feed escaped), a blank
// and the value. Families without samples are left out. Values are written
// as integers when they are whole numbers of at most 2^53, otherwise in the
// shortest form that reads back exactly, positional unless the exponent is
// below -4 (bucket bounds then read as other exporters write them: "0.0005",
// "1e-06"); infinities and NaN as "+Inf", "-Inf"
// and "NaN".
//
// Pure functions of their arguments; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_METRICS_TEXT_FORMAT_H_
#define SCOPEGATE_PLATFORM_METRICS_TEXT_FORMAT_H_

#include <span>
#include <string>
#include <string_view>

#include "platform/metrics/family.h"

namespace platform {

// The Content-Type of a body written by FormatText.
inline constexpr std::string_view kTextFormatContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Writes `families` in order, as described above.
std::string FormatText(std::span<const MetricFamily> families);

// A sample value (or a bucket bound) as the format writes it.
std::string FormatSampleValue(double v);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_METRICS_TEXT_FORMAT_H_
