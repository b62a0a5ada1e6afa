// The texts the parser prints: usage, man page, completion candidates and
// the shell completion scripts.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/options/options.h"
#include "platform/text/quote.h"

namespace platform::options {
namespace {

// Help rows whose left text is this long or longer put their help on the next line.
constexpr size_t kMaxLeftColumn = 30;

// A fixed ASCII set, independent of the locale; the bytes of a UTF-8 sequence are not in it, so
// splitting at blanks cannot cut a character in two.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Characters (UTF-8 sequences) in `s`.
size_t Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The views point into the caller's text, which must outlive them. Runs of blanks, line breaks
// included, act as one separator, so paragraphs in a help text are not kept.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // After trailing blanks the scan ends with i equal to start, and this test keeps an empty word
    // out.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The weight of a breaking, compared first by `overflow`.
struct Weight {
  int64_t overflow = 0;
  int64_t slack = 0;
  bool operator<(const Weight& o) const {
    return overflow != o.overflow ? overflow < o.overflow : slack < o.slack;
  }
  Weight operator+(const Weight& o) const { return {overflow + o.overflow, slack + o.slack}; }
};

// Takes the half-open range [from, to), the form in which Wrap keeps its line bounds.
std::string Join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string line;
  for (size_t k = from; k < to; ++k) {
    if (k > from) line += ' ';
    line.append(words[k]);
  }
  return line;
}

}  // namespace

// Finds the cheapest breaking of the whole text and does not just fill line after line. A width of
// 0 means 80, a negative one means no wrapping, and a text without words gives no lines at all.
std::vector<std::string> Wrap(std::string_view text, int width) {
  std::vector<std::string_view> words = Words(text);
  std::vector<std::string> lines;
  if (words.empty()) return lines;
  if (width == 0) width = 80;
  size_t total = 0;
  for (auto w : words) total += Length(w);
  total += words.size() - 1;
  // A text that fits takes one line at no cost, which no breaking beats; this
  // also keeps the squared weights below small for any width.
  if (width < 0 || total <= static_cast<size_t>(width)) {
    lines.push_back(Join(words, 0, words.size()));
    return lines;
  }

  const size_t n = words.size();
  const int64_t w = width;
  // best[i]: the least weight of breaking words[i..n); next[i]: where the
  // first line of that breaking ends.
  std::vector<Weight> best(n + 1);
  // The extra entry at n stands for "no words left" and weighs nothing, which is where the sums
  // start.
  std::vector<size_t> next(n + 1, n);
  // Runs from the last word to the first, because the weight at i needs best[j] for later
  // positions j.
  for (size_t i = n; i-- > 0;) {
    // Each word below adds its length plus one blank; starting at -1 cancels the blank before the
    // first word.
    int64_t len = -1;
    bool have = false;
    for (size_t j = i + 1; j <= n; ++j) {
      len += 1 + static_cast<int64_t>(Length(words[j - 1]));
      char last = words[j - 1].back();
      // Ending a line inside a phrase costs 64, as much as 8 unused columns. At width 20, a line
      // of 14 ending in a comma weighs 6*6 = 36 and beats one of 18 without punctuation at 2*2 +
      // 64 = 68.
      int64_t p = (last == '.' || last == ',' || last == ':' || last == ';') ? 0 : 64;
      Weight line;
      if (j == n && len <= w) {
        // The last line may be short without cost, as long as it fits.
        line = {0, 0};
      } else if (len <= w) {
        line = {0, (w - len) * (w - len) + p};
      } else {
        // Too long a line is allowed but weighs more than any that fits, so it appears where a
        // single word exceeds the width. Words are not split.
        line = {(len - w) * (len - w), p};
      }
      Weight candidate = line + best[j];
      // j grows, so accepting an equal weight replaces a shorter first line with a longer one.
      if (!have || !(best[i] < candidate)) {  // ties go to the longer first line
        best[i] = candidate;
        next[i] = j;
        have = true;
      }
    }
  }
  // next[i] is greater than i for each i below n, so following the chain ends at n.
  for (size_t i = 0; i < n; i = next[i]) lines.push_back(Join(words, i, next[i]));
  return lines;
}

std::string App::LeftColumn(const Option& o) const {
  std::string left = "--" + o.name;
  if (o.value != nullptr) {
    left += '=';
    // Text defaults are quoted and integer defaults are not: a default of 5 for "count" shows as
    // "--count=5".
    left += o.value->QuotedPlaceholder() ? platform::Quote(o.default_value) : o.default_value;
  }
  return left;
}

std::string App::UsageText(int width) const {
  std::string out = "usage: " + name_ + " [<flags>]\n\n";
  if (!description_.empty()) {
    for (const auto& line : Wrap(description_, width)) out += line + "\n";
    out += "\n";
  }
  out += "Flags:\n";

  std::vector<std::pair<std::string, const Option*>> rows;
  size_t column = 0;
  for (const auto& o : options_) {
    if (o->hidden) continue;
    rows.emplace_back(LeftColumn(*o), o.get());
    size_t len = Length(rows.back().first);
    // Long left texts are left out of the maximum, so that one of them does not push the help of
    // the other rows to the right.
    if (len < kMaxLeftColumn) column = std::max(column, len);
  }
  const size_t indent = 2 + column + 2;
  // Worked out in signed 64 bits, since the indent can exceed the width. With a widest left text
  // of 12 the indent is 16, which leaves 64 of 80 columns; a negative rest is clamped to -1, and
  // Wrap then leaves the help on one line.
  int64_t help_width = static_cast<int64_t>(width) - static_cast<int64_t>(indent);
  help_width = std::clamp<int64_t>(help_width, -1, INT_MAX);
  const std::string pad(indent, ' ');
  for (const auto& [left, o] : rows) {
    std::vector<std::string> lines = Wrap(o->help, static_cast<int>(help_width));
    size_t len = Length(left);
    out += "  " + left;
    size_t first = 0;
    if (len < kMaxLeftColumn) {
      // Cannot go below zero: column is at least len for each row that gets here.
      out += std::string(column - len + 2, ' ');
      if (!lines.empty()) out += lines[first++];
    } else {
      out += "  ";
    }
    out += "\n";
    // On a row with a long left text, first is still 0, so the whole help goes below it at the
    // common indent.
    for (size_t k = first; k < lines.size(); ++k) out += pad + lines[k] + "\n";
  }
  out += "\n";
  return out;
}

std::string App::ManPage() const {
  std::string out;
  out += ".TH " + name_ + " 1  \"\"\n";
  out += ".SH \"NAME\"\n";
  out += name_ + "\n";
  out += ".SH \"SYNOPSIS\"\n";
  out += ".TP\n";
  out += "\\fB" + name_ + " [<flags>]\\fR\n";
  out += "\n";
  out += ".SH \"DESCRIPTION\"\n";
  out += description_ + "\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& o : options_) {
    if (o->hidden) continue;
    out += ".TP\n";
    // The line after .TP is the label and what follows is its indented body, so label and help
    // must stay on separate lines.
    out += "\\fB" + LeftColumn(*o) + "\\fR\n";
    out += o->help + "\n";
  }
  return out;
}

std::string App::BashScript() const {
  // The slice in the script starts at word 1 and takes COMP_CWORD words, so it ends with the one
  // under the cursor. For "tool --na" the program is run with "--completion-bash" and "--na".
  const std::string fn = "_" + name_ + "_bash_autocomplete";
  // The program prints the candidates for the words typed so far (the word
  // under the cursor included); compgen keeps those that match that word.
  return fn +
         "() {\n"
         "    local cur opts\n"
         "    COMPREPLY=()\n"
         "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    opts=$( \"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:$COMP_CWORD}\" )\n"
         "    COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
         "    return 0\n"
         "}\n"
         "complete -F " +
         fn + " -o default " + name_ + "\n";
}

std::string App::ZshScript() const {
  // The "#compdef" tag has to be the first line for compinit to pick the script up, and
  // bashcompinit must run before the bash part because it supplies the "complete" command used
  // there.
  return "#compdef " + name_ +
         "\n"
         "autoload -U compinit && compinit\n"
         "autoload -U bashcompinit && bashcompinit\n"
         "\n" +
         BashScript();
}

// Expects the words as the script passes them, with "--completion-bash" first. An unknown or
// half-typed flag yields the visible flags, unfiltered; after a known flag the answer is empty,
// and the script's "-o default" falls back to the shell's own completion.
std::string App::Completions(const std::vector<std::string>& args) const {
  if (args.size() < 2) return {};
  const std::string& last = args.back();
  const std::string* named = nullptr;
  if (last.starts_with("--")) {
    named = &last;
  } else if (args.size() >= 3 && args[args.size() - 2].starts_with("--")) {
    named = &args[args.size() - 2];
  }
  if (named == nullptr || Find(std::string_view(*named).substr(2)) != nullptr) return {};
  std::string out;
  for (const auto& o : options_) {
    if (o->hidden) continue;
    if (!out.empty()) out += "\n";
    out += "--" + o->name;
  }
  return out;
}

}  // namespace platform::options
