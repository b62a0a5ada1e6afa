// Trees far higher than the parser allows, built by hand: scoping, printing,
// typing, the fuzz checks and destruction must not depend on the thread's
// stack, so none of them may recurse once per level.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/scopegate/adjust.h"
#include "querylang/printer.h"
#include "querylang/walker.h"
#include "tests/fuzz/invariants.h"

namespace scopegate {
namespace {

using namespace querylang;

constexpr int kLevels = 1'000'000;

ExprPtr Selector(const char* name) {
  auto v = std::make_unique<VectorSelector>();
  v->name = name;
  v->matchers.push_back(LabelMatcher::Equal("__name__", name));
  return v;
}

// Level i (from the bottom) cycles through a sign, parentheses, a binary
// operation whose right side is a second selector, a function call and an
// aggregation, over one selector `up` at the bottom; every third binary
// operation holds a subquery under a range function on its right, so that
// matrix-typed nodes sit deep in the tree too.
ExprPtr DeepTree(int levels) {
  ExprPtr e = Selector("up");
  for (int i = 0; i < levels; ++i) {
    switch (i % 5) {
      case 0:
        e = std::make_unique<UnaryExpr>(UnaryOp::kMinus, std::move(e));
        break;
      case 1:
        e = std::make_unique<ParenExpr>(std::move(e));
        break;
      case 2: {
        auto b = std::make_unique<BinaryExpr>();
        b->op = BinaryOp::kAdd;
        b->lhs = std::move(e);
        if (i % 3 == 0) {
          auto sq = std::make_unique<Subquery>();
          sq->expr = Selector("down");
          sq->range = std::chrono::minutes(5);
          auto call = std::make_unique<Call>(LookupFunction("max_over_time"));
          call->args.push_back(std::move(sq));
          b->rhs = std::move(call);
        } else {
          b->rhs = Selector("down");
        }
        e = std::move(b);
        break;
      }
      case 3: {
        auto call = std::make_unique<Call>(LookupFunction("abs"));
        call->args.push_back(std::move(e));
        e = std::move(call);
        break;
      }
      default: {
        auto a = std::make_unique<AggregateExpr>();
        a->op = AggregateOp::kSum;
        a->expr = std::move(e);
        e = std::move(a);
        break;
      }
    }
  }
  return e;
}

TEST(AdjustDeepTreeTest, MillionLevelsAreScopedPrintedAndFreed) {
  ExprPtr tree = DeepTree(kLevels);
  ExpressionAdjuster("p1").radjust(tree.get());
  EXPECT_TRUE(testing::AllSelectorsScoped(*tree, "p1"));
  EXPECT_FALSE(testing::AllSelectorsScoped(*tree, "p2"));
  EXPECT_EQ(TypeOf(*tree), ValueType::kVector);

  const std::string printed = Print(*tree);
  // The outermost levels are, from the top: sum (level 999999), abs, a
  // binary operation, parentheses, a sign.
  EXPECT_EQ(printed.rfind("sum(abs((-", 0), 0u) << printed.substr(0, 40);
  EXPECT_NE(printed.find("-up{project_id=\"p1\"}"), std::string::npos);
  EXPECT_NE(printed.find(" + max_over_time(down{project_id=\"p1\"}[5m:])"), std::string::npos);
  const std::string tail = " + down{project_id=\"p1\"}))";
  EXPECT_EQ(printed.compare(printed.size() - tail.size(), tail.size(), tail), 0)
      << printed.substr(printed.size() - 60);

  // Scoping only adds: the all-projects scope leaves every selector as it
  // is, and scoping to the same project again finds the matcher held.
  ExpressionAdjuster("").radjust(tree.get());
  ExpressionAdjuster("p1").radjust(tree.get());
  EXPECT_EQ(Print(*tree), printed);
  tree.reset();  // must not overflow the stack either
}

TEST(AdjustDeepTreeTest, DeepChainOfScalarsTypesAsScalar) {
  ExprPtr e = std::make_unique<NumberLiteral>(1);
  for (int i = 0; i < kLevels; ++i) {
    auto b = std::make_unique<BinaryExpr>();
    b->op = BinaryOp::kMul;
    b->lhs = std::make_unique<NumberLiteral>(2);
    b->rhs = std::move(e);
    e = std::move(b);
  }
  EXPECT_EQ(TypeOf(*e), ValueType::kScalar);
  // Replacing one leaf deep down by a selector changes the type at the root.
  Expr* n = e.get();
  for (int i = 0; i < kLevels - 1; ++i) n = n->As<BinaryExpr>().rhs.get();
  n->As<BinaryExpr>().rhs = Selector("up");
  EXPECT_EQ(TypeOf(*e), ValueType::kVector);
}

}  // namespace
}  // namespace scopegate
