/*
 * Narrows a metadata answer to the metric families that a set of names has series of. Both answers
 * are parsed into JSON trees; the texts in the names answer become a set, and a metadata entry
 * stays when that set holds its family's name, bare or with a suffix of the entry's own type. The
 * result is the metadata document with its "data" member replaced, serialized again.
 */
#include "cmd/scopegate/metadata_filter.h"

#include <array>
#include <span>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace scopegate {

namespace json = boost::json;

namespace {

// The suffixes the series of a family of `type` carry beyond the family name
// itself (OpenMetrics and the text format).
std::span<const std::string_view> SeriesSuffixes(std::string_view type) {
  static constexpr std::array<std::string_view, 2> kCounter = {"_total", "_created"};
  static constexpr std::array<std::string_view, 4> kHistogram = {"_bucket", "_count", "_sum",
                                                                 "_created"};
  static constexpr std::array<std::string_view, 3> kGaugeHistogram = {"_bucket", "_gcount",
                                                                      "_gsum"};
  static constexpr std::array<std::string_view, 3> kSummary = {"_count", "_sum", "_created"};
  static constexpr std::array<std::string_view, 1> kInfo = {"_info"};
  if (type == "counter") return kCounter;
  if (type == "histogram") return kHistogram;
  if (type == "gaugehistogram") return kGaugeHistogram;
  if (type == "summary") return kSummary;
  if (type == "info") return kInfo;
  // Any other type, the empty one included, adds no suffix, so such a family is found by its bare
  // name alone.
  return {};
}

using NameSet = std::unordered_set<std::string_view>;

// One buffer serves all tries: it is cut back to the family name before each suffix goes on. A
// histogram family "rpc" is looked up as "rpc", then "rpc_bucket", "rpc_count", "rpc_sum" and
// "rpc_created", stopping at the first hit.
bool HasSeries(const NameSet& names, std::string_view family, std::string_view type) {
  if (names.contains(family)) return true;
  std::string name(family);
  for (std::string_view suffix : SeriesSuffixes(type)) {
    name.resize(family.size());
    name += suffix;
    if (names.contains(name)) return true;
  }
  return false;
}

// The "data" member of a success document, or null.
const json::value* SuccessData(const json::value& doc) {
  const json::object* o = doc.if_object();
  if (o == nullptr) return nullptr;
  const json::value* status = o->if_contains("status");
  if (status == nullptr || !status->is_string() || status->get_string() != "success") {
    return nullptr;
  }
  return o->if_contains("data");
}

}  // namespace

platform::Result<std::string> FilterMetadata(std::string_view metadata, std::string_view names,
                                             int64_t limit) {
  auto fail = [](std::string reason) {
    return platform::Fail(platform::Failure::Kind::kInvalid, std::move(reason));
  };
  boost::system::error_code ec;
  json::value names_doc = json::parse(names, ec);
  if (ec) return fail("metric names answer: " + ec.message());
  const json::value* name_list = SuccessData(names_doc);
  if (name_list == nullptr || !name_list->is_array()) {
    return fail("metric names answer: not a success document with a list");
  }
  // The set holds views into the strings of names_doc, so names_doc must stay alive and unchanged
  // until the last lookup.
  NameSet known;
  for (const json::value& v : name_list->get_array()) {
    if (v.is_string()) known.insert(std::string_view(v.get_string()));
  }

  json::value doc = json::parse(metadata, ec);
  if (ec) return fail("metadata answer: " + ec.message());
  const json::value* data = SuccessData(doc);
  if (data == nullptr || !data->is_object()) {
    return fail("metadata answer: not a success document with an object");
  }

  json::object kept;
  for (const auto& [family, entries] : data->get_object()) {
    // The limit is held against families kept, not families seen: with limit 2, dropped families
    // before the second kept one cost nothing, and limit 0 keeps none.
    if (limit >= 0 && static_cast<int64_t>(kept.size()) >= limit) break;
    if (!entries.is_array()) continue;
    json::array entries_kept;
    for (const json::value& entry : entries.get_array()) {
      const json::object* e = entry.if_object();
      const json::value* type = e ? e->if_contains("type") : nullptr;
      std::string_view type_text;
      if (type != nullptr && type->is_string()) type_text = type->get_string();
      if (HasSeries(known, family, type_text)) entries_kept.push_back(entry);
    }
    if (!entries_kept.empty()) kept.emplace(family, std::move(entries_kept));
  }
  // Must come after the loop, because data and the family names point into doc until this
  // assignment replaces them. SuccessData has already shown that doc is an object.
  doc.get_object()["data"] = std::move(kept);
  return json::serialize(doc);
}

}  // namespace scopegate
