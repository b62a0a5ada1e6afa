// The memory a parse builds: counted as the allocator hands it out, refused
// past a limit that grows with the text, and ordinary queries far below it.

#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "querylang/parser.h"
#include "querylang/tree_size.h"

namespace querylang {
namespace {

// `count` copies of `operand` joined by `op`, in parenthesised chains of at
// most 300 so that the tree stays within the nesting limit.
std::string Wide(const std::string& operand, const std::string& op, size_t count) {
  std::vector<std::string> items(count, operand);
  while (items.size() > 300) {
    std::vector<std::string> groups;
    for (size_t i = 0; i < items.size(); i += 300) {
      std::string g = "(";
      for (size_t j = i; j < std::min(items.size(), i + 300); ++j) {
        if (j > i) g += op;
        g += items[j];
      }
      groups.push_back(g + ")");
    }
    items = std::move(groups);
  }
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : op) + items[i];
  return out;
}

// Text of `count` repetitions of `item` separated by `sep`, between `head` and `tail`.
std::string Listed(const std::string& head, const std::string& item, const std::string& sep,
                   size_t count, const std::string& tail) {
  std::string out = head;
  for (size_t i = 0; i < count; ++i) out += (i == 0 ? "" : sep) + item;
  return out + tail;
}

struct Shape {
  const char* name;
  std::string (*make)(size_t count);
  // Its matchers share one compiled pattern, which each of them counts.
  bool shares_patterns = false;
};

// Texts of many small parts: each costs far more tree than text.
const Shape kDenseShapes[] = {
    {"selectors", [](size_t n) { return Wide("a", "+", n); }},
    {"numbers", [](size_t n) { return Wide("1", "+", n); }},
    {"ranges", [](size_t n) { return Wide("rate(a[1m])", "+", n / 4); }},
    {"signs", [](size_t n) { return Wide("-a", "*", n); }},
    {"matchers", [](size_t n) { return Listed("a{", "b=\"\"", ",", n / 2, "}"); }},
    {"regex matchers", [](size_t n) { return Listed("a{", "b=~\"c\"", ",", n / 4, "}"); }, true},
    {"grouping labels", [](size_t n) { return Listed("sum by (", "a", ",", n, ") (x)"); }},
    {"matching labels", [](size_t n) { return Listed("a + on(", "a", ",", n, ") b"); }},
    {"string arguments",
     [](size_t n) { return Listed("label_join(x, \"d\", \",\", ", "\"a\"", ",", n / 2, ")"); }},
};

TEST(TreeSizeTest, LimitGrowsWithTheTextAboveAFloor) {
  EXPECT_EQ(TreeLimitFor(0), kMinTreeLimit);
  EXPECT_EQ(TreeLimitFor(1000), kMinTreeLimit);
  EXPECT_EQ(TreeLimitFor(kMinTreeLimit / kTreeBytesPerQueryByte), kMinTreeLimit);
  EXPECT_EQ(TreeLimitFor(1 << 20), (size_t{1} << 20) * kTreeBytesPerQueryByte);
}

// Each dense shape is refused naming the limit, while the tree is built: what
// was counted is over the limit by no more than the last node or list growth.
TEST(TreeSizeTest, DenseTextsAreRefusedAsTheirTreeGrowsPastTheLimit) {
  for (const Shape& shape : kDenseShapes) {
    const std::string text = shape.make(200'000);
    const size_t limit = TreeLimitFor(text.size());
    size_t counted = 0;
    ParseOptions options;
    options.tree_bytes = &counted;
    ParseResult r = Parse(text, options);
    ASSERT_FALSE(r.has_value()) << shape.name;
    EXPECT_TRUE(r.error().limit) << shape.name;
    EXPECT_EQ(r.error().text, "query of " + std::to_string(text.size()) +
                                  " bytes builds a tree of at least " + std::to_string(counted) +
                                  " bytes, over its limit of " + std::to_string(limit) + " bytes")
        << shape.name;
    // Over the limit by the last node, or by the growth of a list that was
    // refused before it grew.
    EXPECT_GT(counted, limit) << shape.name;
    EXPECT_LT(counted, 2 * limit + 4096) << shape.name;
    // Without the limit the same text builds many times the limit.
    options.max_tree_bytes = kNoTreeLimit;
    r = Parse(text, options);
    ASSERT_TRUE(r.has_value()) << shape.name << ": " << r.error().text;
    EXPECT_GT(TreeBytes(**r), 2 * limit) << shape.name;
  }
}

// What is counted is what the allocator holds for the tree: the count can be
// trusted to bound the memory.
TEST(TreeSizeTest, CountIsWhatTheTreeHolds) {
  // On a thread of its own: the cache of compiled patterns starts empty there.
  std::thread([] {
    for (const Shape& shape : kDenseShapes) {
      const std::string text = shape.make(2000);
      size_t counted = 0;
      ParseOptions options;
      options.tree_bytes = &counted;
      const size_t before = mallinfo2().uordblks;
      ParseResult r = Parse(text, options);
      const size_t held = mallinfo2().uordblks - before;
      ASSERT_TRUE(r.has_value()) << shape.name << ": " << r.error().text;
      const size_t walked = TreeBytes(**r);
      EXPECT_LE(walked, counted) << shape.name;
      // The held memory includes the parser's room, freed by now, only when
      // it was not reused; the count never falls short of the tree by more
      // than a tenth, nor passes what is held by more than a half.
      EXPECT_GE(walked * 11 / 10, held) << shape.name << ": counted " << counted;
      if (!shape.shares_patterns)
        EXPECT_LE(walked, held * 3 / 2) << shape.name << ": held " << held;
    }
  }).join();
}

// The floor is far over what real expressions take: a long dashboard query
// with dozens of distinct regular expressions counts a few percent of it.
TEST(TreeSizeTest, RealisticQueriesStayFarBelowTheFloor) {
  std::string q;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) q += " + ";
    q += "sum by (instance, job) (rate(http_requests_total{job=~\"api-" + std::to_string(i) +
         "|web.*\",status=~\"5..\",instance!=\"\"}[5m]) * on(instance) group_left(cluster) "
         "node_info{cluster=~\".+\"})";
  }
  size_t counted = 0;
  ParseOptions options;
  options.tree_bytes = &counted;
  options.added_label = "project_id";
  options.added_value = "p1";
  ParseResult r = Parse(q, options);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_LT(counted, kMinTreeLimit / 4) << q.size() << " bytes of text";

  // A dashboard variable of two thousand hosts makes one long alternation;
  // its program is the regular expressions' budget's to bound, not the tree's.
  std::string hosts;
  for (int i = 0; i < 2000; ++i) hosts += (i == 0 ? "" : "|") + ("host-" + std::to_string(i));
  q = "sum(rate(node_cpu_seconds_total{mode!=\"idle\",instance=~\"" + hosts + "\"}[5m]))";
  r = Parse(q, options);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_LT(counted, kMinTreeLimit / 4) << q.size() << " bytes of text";
}

}  // namespace
}  // namespace querylang
