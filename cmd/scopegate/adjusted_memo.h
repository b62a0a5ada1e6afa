// AdjustedMemo: the scoped texts of the expressions a serving thread adjusted last.
//
// Dashboards send the same expressions again and again, each refresh with a new time
// range: parsing, scoping and printing one costs more than the rest of forwarding it. The
// memo remembers, per serving thread, the scoped text of the last kEntries expressions it
// adjusted, each under its exact text and the exact project it was scoped to, so that a
// repeated expression is scoped by a lookup. Adjusting is a function of those two alone (the
// printed limit is one constant), so a remembered text is the one adjusting again would
// give. Only successes are remembered: a refused expression is parsed again and its refusal
// told again.
//
// Bounded: at most kEntries texts per thread, each pair of expression and scoped text at
// most kLongest bytes; longer ones are not remembered. A thread's entries are replaced in
// turn.
//
// Thread-safety: each thread has a memo of its own; Find's pointer is valid on the calling
// thread until its next Remember.

#ifndef SCOPEGATE_CMD_SCOPEGATE_ADJUSTED_MEMO_H_
#define SCOPEGATE_CMD_SCOPEGATE_ADJUSTED_MEMO_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace scopegate {

class AdjustedMemo {
 public:
  static constexpr size_t kEntries = 32;
  static constexpr size_t kLongest = 8 * 1024;

  // The scoped text of `query` adjusted for `scope`, when this thread remembers it; null
  // otherwise.
  static const std::string* Find(std::string_view query, std::string_view scope);

  // Remembers `adjusted` as the scoped text of `query` for `scope` on this thread (not when
  // the two are longer than kLongest together).
  static void Remember(std::string_view query, std::string_view scope, const std::string& adjusted);
};

}  // namespace scopegate

#endif  // SCOPEGATE_CMD_SCOPEGATE_ADJUSTED_MEMO_H_
