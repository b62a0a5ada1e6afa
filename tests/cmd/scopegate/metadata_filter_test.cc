// Confining the metadata answer to the metric names of one project.

#include "cmd/scopegate/metadata_filter.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace scopegate {
namespace {

namespace json = boost::json;

// One family for each metric type, plus two special cases: "f_mixed" carries a gauge entry and a
// counter entry, and "other_total" is a counter whose family name already ends in "_total". The
// "warnings" member is there so that Families can check that what stands beside "data" survives
// the filter.
constexpr const char* kMetadata = R"({"status":"success","data":{
  "a_counter":[{"type":"counter","help":"A.","unit":""}],
  "b_latency":[{"type":"histogram","help":"B.","unit":"seconds"}],
  "c_gauge":[{"type":"gauge","help":"C.","unit":""}],
  "d_summary":[{"type":"summary","help":"D.","unit":""}],
  "e_build":[{"type":"info","help":"E.","unit":""}],
  "f_mixed":[{"type":"gauge","help":"as gauge","unit":""},
             {"type":"counter","help":"as counter","unit":""}],
  "other_total":[{"type":"counter","help":"text-format counter","unit":""}]
},"warnings":["w"]})";

// On an error the expectation records the failure and an empty object is returned, so *f is never
// read without a value.
json::object Families(const platform::Result<std::string>& f) {
  EXPECT_TRUE(f.has_value()) << f.error().message();
  if (!f) return {};
  json::value doc = json::parse(*f);
  EXPECT_EQ(doc.at("status"), "success");
  EXPECT_EQ(doc.at("warnings"), json::parse(R"(["w"])"));
  return doc.at("data").as_object();
}

// The list is spliced in as it is, so it must already be JSON text.
std::string Names(std::string_view list) {
  return std::string(R"({"status":"success","data":)") + std::string(list) + "}";
}

TEST(FilterMetadata, KeepsFamiliesByTheSeriesTheirTypeGives) {
  struct Case {
    const char* names;
    std::vector<const char*> kept;
  };
  // A series name counts only with a suffix its family's type can give: "b_latency_bucket" keeps
  // the histogram, while "b_latency_total" keeps nothing. A counter is found with or without
  // "_total".
  const Case cases[] = {
      {R"([])", {}},
      {R"(["a_counter_total"])", {"a_counter"}},
      {R"(["a_counter"])", {"a_counter"}},
      {R"(["b_latency_bucket"])", {"b_latency"}},
      {R"(["b_latency_total","c_gauge_total","c_gauge_sum"])", {}},
      {R"(["c_gauge","d_summary_count","e_build_info"])", {"c_gauge", "d_summary", "e_build"}},
      {R"(["other_total"])", {"other_total"}},
      {R"(["up","requests_total"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    json::object kept = Families(FilterMetadata(kMetadata, Names(c.names), -1));
    // Equal sizes plus the lookups below prove the same set of families, whatever their order.
    ASSERT_EQ(kept.size(), c.kept.size()) << json::serialize(kept);
    for (const char* family : c.kept) EXPECT_TRUE(kept.contains(family)) << family;
  }
}

TEST(FilterMetadata, JudgesEachEntryByItsOwnType) {
  // "_total" fits only the counter entry, so the gauge entry is dropped from the family; the bare
  // name further down fits both.
  json::object kept = Families(FilterMetadata(kMetadata, Names(R"(["f_mixed_total"])"), -1));
  EXPECT_EQ(json::serialize(kept.at("f_mixed")),
            R"([{"type":"counter","help":"as counter","unit":""}])");
  kept = Families(FilterMetadata(kMetadata, Names(R"(["f_mixed"])"), -1));
  EXPECT_EQ(kept.at("f_mixed").as_array().size(), 2u);
}

TEST(FilterMetadata, LimitCountsFamiliesAfterTheFilter) {
  const std::string names = Names(R"(["c_gauge","d_summary_sum","e_build_info"])");
  // Zero means no families, unlike the -1 of the other tests, which cuts nothing.
  EXPECT_EQ(Families(FilterMetadata(kMetadata, names, 0)).size(), 0u);
  EXPECT_EQ(Families(FilterMetadata(kMetadata, names, 2)).size(), 2u);
  // All three come back although "c_gauge" is itself the third family of the document: a limit
  // applied before the filter would leave it alone.
  EXPECT_EQ(Families(FilterMetadata(kMetadata, names, 3)).size(), 3u);
  EXPECT_EQ(Families(FilterMetadata(kMetadata, names, 100)).size(), 3u);
}

TEST(FilterMetadata, AnswersThatAreNotSuccessDocumentsAreErrors) {
  const std::string names = Names(R"(["c_gauge"])");
  // A null second member stands for the valid names above, so the first three cases break the
  // metadata answer and the last two the names answer.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", nullptr},
      {R"({"status":"error","data":{}})", nullptr},
      {R"({"status":"success","data":[]})", nullptr},
      {kMetadata, "{"},
      {kMetadata, R"({"status":"success","data":{}})"},
  };
  for (const auto& [metadata, other_names] : cases) {
    SCOPED_TRACE(metadata);
    platform::Result<std::string> f =
        FilterMetadata(metadata, other_names ? other_names : names, -1);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().IsInvalid());
    EXPECT_FALSE(f.error().message().empty());
  }
}

}  // namespace
}  // namespace scopegate
