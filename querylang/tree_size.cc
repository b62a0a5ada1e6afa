/*
 * Adds up the heap bytes of an expression tree: the block of each node, then the strings and lists
 * that node owns. TreeBytes has SizeWalker visit the nodes and takes each one's share from
 * OwnTreeBytes, which also works alone when a total is kept node by node. Lists are measured by
 * capacity instead of size, because unused room is allocated too.
 */
#include "querylang/tree_size.h"

#include <vector>

#include "querylang/regex_cache.h"
#include "querylang/walker.h"

namespace querylang {
namespace {

size_t MatcherListBytes(const std::string& name, const std::vector<LabelMatcher>& matchers) {
  size_t n = StringHeapBytes(name) + ChunkBytes(matchers.capacity() * sizeof(LabelMatcher));
  for (const LabelMatcher& m : matchers) n += MatcherBytes(m);
  return n;
}

class SizeWalker final : public BasicWalker<SizeWalker, const Expr, size_t> {
 public:
  bool PreVisit(const Expr&) { return true; }
  // Children come first: for `a+b` both selectors return their own bytes, having no children, and
  // these two totals are then added to the binary node's.
  size_t PostVisit(const Expr& e, std::span<size_t> children) {
    size_t n = OwnTreeBytes(e);
    for (size_t c : children) n += c;
    return n;
  }
};

}  // namespace

// Program size 0 leaves the part that depends on the text: the three-byte pattern `p.*` counts
// 1280 + 2 * 3 = 1286 bytes.
size_t MatcherBytes(const LabelMatcher& m) {
  size_t n = StringHeapBytes(m.name) + StringHeapBytes(m.value);
  // The program's own size is bounded by the request's RegexBudget.
  if (m.regex != nullptr) n += CachedPatternBytes(m.value.size(), 0);
  return n;
}

size_t LabelListBytes(const std::vector<std::string>& labels) {
  size_t n = ChunkBytes(labels.capacity() * sizeof(std::string));
  for (const std::string& l : labels) n += StringHeapBytes(l);
  return n;
}

size_t OwnTreeBytes(const Expr& e) {
  switch (e.kind) {
    case NodeKind::kAggregation:
      return ChunkBytes(sizeof(AggregateExpr)) + LabelListBytes(e.As<AggregateExpr>().grouping);
    case NodeKind::kBinary: {
      const auto& b = e.As<BinaryExpr>();
      size_t n = ChunkBytes(sizeof(BinaryExpr));
      if (b.matching)
        n += LabelListBytes(b.matching->matching_labels) + LabelListBytes(b.matching->include);
      return n;
    }
    case NodeKind::kCall:
      // Just the array of pointers counts here. The arguments are children, so adding their nodes
      // would count them twice in TreeBytes.
      return ChunkBytes(sizeof(Call)) + ChunkBytes(e.As<Call>().args.capacity() * sizeof(ExprPtr));
    case NodeKind::kMatrixSelector: {
      const auto& m = e.As<MatrixSelector>();
      return ChunkBytes(sizeof(MatrixSelector)) + MatcherListBytes(m.name, m.matchers);
    }
    case NodeKind::kNumber:
      return ChunkBytes(sizeof(NumberLiteral));
    case NodeKind::kParen:
      return ChunkBytes(sizeof(ParenExpr));
    case NodeKind::kString:
      return ChunkBytes(sizeof(StringLiteral)) + StringHeapBytes(e.As<StringLiteral>().value);
    case NodeKind::kSubquery:
      return ChunkBytes(sizeof(Subquery));
    case NodeKind::kUnary:
      return ChunkBytes(sizeof(UnaryExpr));
    case NodeKind::kVectorSelector: {
      const auto& v = e.As<VectorSelector>();
      return ChunkBytes(sizeof(VectorSelector)) + MatcherListBytes(v.name, v.matchers);
    }
  }
  return 0;
}

size_t TreeBytes(const Expr& e) { return SizeWalker().Walk(e); }

}  // namespace querylang
