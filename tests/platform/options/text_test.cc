// Help-text wrapping, the usage layout, the man page and output widths.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/options/options.h"

namespace platform::options {
namespace {

using Lines = std::vector<std::string>;

TEST(WrapTest, BreaksWhereTheWeightIsLeast) {
  const std::string help = "Show context-sensitive help (also try --help-long and --help-man).";
  const std::string level =
      "Only log messages with the given severity or above. One of: [debug, info, warn, error]";
  // Lines are chosen by least total weight, not filled greedily. For level at 55, stopping at
  // "above." gives 51 characters and costs (55 - 51) squared, 16; adding "One" fills all 55 but
  // costs 64 for lacking end punctuation. A negative width turns wrapping off, and text without
  // words gives no lines.
  struct Case {
    std::string text;
    int width;
    Lines want;
  } cases[] = {
      {help, 55, {"Show context-sensitive help (also try --help-long and", "--help-man)."}},
      {help, 75, {help}},
      // "One" would fit on the first line, but a line ending in "." costs no 64.
      {level,
       55,
       {"Only log messages with the given severity or above.",
        "One of: [debug, info, warn, error]"}},
      {level,
       75,
       {"Only log messages with the given severity or above. One of: [debug, info,",
        "warn, error]"}},
      {level, 95, {level}},
      {level, -1, {level}},
      {"  spaced \t out\n words  ", 80, {"spaced out words"}},
      {"", 10, {}},
      {"   ", 10, {}},
      // A word longer than the width still gets a line of its own.
      {"aaaaaaaaaa b", 5, {"aaaaaaaaaa", "b"}},
      {"b aaaaaaaaaa", 5, {"b", "aaaaaaaaaa"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width), c.want) << c.text << " @" << c.width;

  // Width 0 counts as 80: 85 characters do not fit on one line.
  std::string text;
  for (int i = 0; i < 17; ++i) text += (i ? " " : "") + std::string("word");
  Lines zero = Wrap(text + " end.", 0);
  EXPECT_EQ(zero, Wrap(text + " end.", 80));
  EXPECT_EQ(zero.size(), 2u);
}

// The weight of one breaking, written out independently of Wrap().
std::pair<int64_t, int64_t> WeightOf(const Lines& lines, int64_t w) {
  // a sums the squared excess of lines that are too long; b sums the squared unused room plus the
  // 64s. Pairs compare a first, so less excess wins whatever b says. At width 5, "aaaaaaaaaa" and
  // "b" on two lines give {25, 64}, on one line {49, 64}.
  int64_t a = 0, b = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    int64_t n = static_cast<int64_t>(lines[i].size());
    char last = lines[i].back();
    int64_t p = (last == '.' || last == ',' || last == ':' || last == ';') ? 0 : 64;
    // A last line that fits is free, however short; one that is too long is still charged below.
    if (i + 1 == lines.size() && n <= w) continue;
    if (n <= w) {
      b += (w - n) * (w - n) + p;
    } else {
      a += (n - w) * (n - w);
      b += p;
    }
  }
  return {a, b};
}

TEST(WrapTest, MatchesExhaustiveSearchOnSmallTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const char* pool[] = {"a", "bb", "ccc,", "dddd", "eeeee.", "ffffff", "g;", "hhhhhhhhhhh", "ii:"};
  for (int round = 0; round < 300; ++round) {
    // At most nine words keep the search small: nine words have 8 gaps and so 256 breakings.
    std::vector<std::string> words(1 + rng() % 9);
    for (auto& w : words) w = pool[rng() % std::size(pool)];
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    const int width = 3 + static_cast<int>(rng() % 20);

    std::pair<int64_t, int64_t> best{INT64_MAX, INT64_MAX};
    const size_t n = words.size();
    // With three words, mask 2 sets bit 1 and puts the first two words on one line and the third
    // on the next.
    for (uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {  // bit i: break after word i
      Lines lines(1);
      for (size_t i = 0; i < n; ++i) {
        lines.back() += (lines.back().empty() ? "" : " ") + words[i];
        if (i + 1 < n && (mask >> i & 1)) lines.emplace_back();
      }
      best = std::min(best, WeightOf(lines, width));
    }
    Lines got = Wrap(text, width);
    std::string rejoined;
    for (const auto& l : got) rejoined += (rejoined.empty() ? "" : " ") + l;
    // Words must survive in order; the weight alone would not show that one was lost.
    ASSERT_EQ(rejoined, text);
    // Weights are compared rather than lines, since two breakings can cost the same.
    ASSERT_EQ(WeightOf(got, width), best) << text << " @" << width;
  }
}

// The left column is as wide as the longest left text under 30 characters.
TEST(UsageTextTest, ColumnRuleAndLongLeftTexts) {
  std::string a, b;
  App app("tool", "Does things.");
  int64_t n = 0;
  app.Flag("twenty-nine", "Under the limit.", "1234567890123", TextValue(&a));  // 29 characters
  app.Flag("thirty", "At the limit, so on its own line.", "1234567890123456789",
           TextValue(&b));  // 30 characters
  app.Flag("n", "Count.", "5", IntValue(&n));
  // Help starts after 33 characters: two spaces, the 29-character left text and two more. That
  // leaves 47 for the help text, so the first line stops at 37, as --help-long would make it 49.
  const std::string want =
      "usage: tool [<flags>]\n"
      "\n"
      "Does things.\n"
      "\n"
      "Flags:\n"
      "  --help                         Show context-sensitive help (also try\n"
      "                                 --help-long and --help-man).\n"
      "  --twenty-nine=\"1234567890123\"  Under the limit.\n"
      "  --thirty=\"1234567890123456789\"  \n"
      "                                 At the limit, so on its own line.\n"
      "  --n=5                          Count.\n"
      "\n";
  EXPECT_EQ(app.UsageText(80), want);

  // Without wrapping room (negative width) every help stays on one line.
  std::string narrow = app.UsageText(10);
  EXPECT_NE(narrow.find("  --help                         Show context-sensitive help (also try "
                        "--help-long and --help-man).\n"),
            std::string::npos)
      << narrow;
}

TEST(ManPageTest, ListsShownOptionsUnwrapped) {
  std::string a;
  App app("tool", "Does things.");
  app.Flag("addr", "Where to listen, a long help text that is not wrapped in a man page at all.",
           "x:1", TextValue(&a));
  int64_t n = 0;
  app.Flag("n", "Count.", "5", IntValue(&n));
  // The hidden built-in options are absent here as in the usage text. A text default is shown in
  // quotes and an integer one without.
  EXPECT_EQ(app.ManPage(),
            ".TH tool 1  \"\"\n"
            ".SH \"NAME\"\n"
            "tool\n"
            ".SH \"SYNOPSIS\"\n"
            ".TP\n"
            "\\fBtool [<flags>]\\fR\n"
            "\n"
            ".SH \"DESCRIPTION\"\n"
            "Does things.\n"
            ".SH \"OPTIONS\"\n"
            ".TP\n"
            "\\fB--help\\fR\n"
            "Show context-sensitive help (also try --help-long and --help-man).\n"
            ".TP\n"
            "\\fB--addr=\"x:1\"\\fR\n"
            "Where to listen, a long help text that is not wrapped in a man page at all.\n"
            ".TP\n"
            "\\fB--n=5\\fR\n"
            "Count.\n");
}

TEST(CompletionScriptTest, NamesTheFunctionAndTheProgram) {
  App app("my-tool", "x");
  std::string bash = app.BashScript();
  EXPECT_TRUE(bash.starts_with("_my-tool_bash_autocomplete() {\n")) << bash;
  EXPECT_NE(bash.find("--completion-bash"), std::string::npos);
  EXPECT_TRUE(bash.ends_with("complete -F _my-tool_bash_autocomplete -o default my-tool\n"));
  std::string zsh = app.ZshScript();
  EXPECT_TRUE(zsh.starts_with("#compdef my-tool\n")) << zsh;
  EXPECT_NE(zsh.find("bashcompinit"), std::string::npos);
  // The zsh script ends with the bash script unchanged, so edits to the bash text reach both.
  EXPECT_TRUE(zsh.ends_with(bash));
}

TEST(OutputWidthTest, ColumnsThenTerminalThenEighty) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // never a terminal
  // 0 and negative numbers are passed through, and Wrap gives them meaning: 0 counts as 80 and a
  // negative width turns wrapping off. Text that is not a whole number, or a number too large for
  // int, falls back to 80 because a pipe has no terminal width.
  struct Case {
    const char* columns;  // null: unset
    int want;
  } cases[] = {
      {nullptr, 80}, {"100", 100}, {"+90", 90}, {"0", 0},    {"-5", -5},
      {"abc", 80},   {"12x", 80},  {"", 80},    {"+-3", 80}, {"99999999999", 80},
  };
  const char* saved = getenv("COLUMNS");
  // Copied now, because setenv may overwrite or free the memory getenv pointed to.
  std::string restore = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.columns) {
      setenv("COLUMNS", c.columns, 1);
    } else {
      unsetenv("COLUMNS");
    }
    EXPECT_EQ(OutputWidth(fds[1]), c.want) << (c.columns ? c.columns : "(unset)");
  }
  // The environment belongs to the whole process, so later tests would see the last value set
  // here.
  if (saved) {
    setenv("COLUMNS", restore.c_str(), 1);
  } else {
    unsetenv("COLUMNS");
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace platform::options
