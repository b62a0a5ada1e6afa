// Reading command-line words and applying their values, on a small option set.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/options/options.h"

namespace platform::options {
namespace {

using Args = std::vector<std::string>;

// Three options, one of each value type: a text, an integer and a custom
// "on"/"off" switch word.
struct Prog {
  // The starting values differ from the defaults given to Flag ("a:1", 7, "on"), so a test can
  // tell a default that was applied from a field that was never written.
  std::string addr = "unset";
  int64_t count = -1;
  std::string mode = "unset";
  App app{"prog", "A test program."};

  // The options keep the addresses of these fields, and the mode setter keeps `this`, so a Prog
  // has to stay where it was built: a copy's app would still write into the original.
  Prog() {
    app.Flag("addr", "Address.", "a:1", TextValue(&addr));
    app.Flag("count", "How many.", "7", IntValue(&count));
    // The check comes before the assignment, so a rejected word leaves `mode` as it was.
    app.Flag("mode", "Mode.", "on",
             CustomValue([this](std::string_view w) -> platform::Result<void> {
               if (w != "on" && w != "off") return platform::Fail("bad mode: " + std::string(w));
               mode = w;
               return {};
             }));
  }
};

// Both streams get the same width here; the test of the built-in actions uses two different ones
// to tell them apart.
const Widths kWidths{80, 80};

// A scratch directory for argument files, removed afterwards.
class ArgFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array, and
    // dir_ is taken from it only after the call.
    char tmpl[] = "/tmp/options_parse_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test hands its path to Parse.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string dir_;
};

TEST(OptionsParseTest, StoresGivenValuesAndDefaults) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    Args args;
    // The value is what follows the first '=', so "--addr=a=b" gives "a=b". An empty value counts
    // as given and keeps the default away. A "--" between the option and its value is skipped, and
    // the word after it is the value even if it looks like an option.
    std::string addr;
    // Numbers are read as floating point and then cut toward zero: 10.9 gives 10, -2.5 gives -2,
    // and 0x1p4 is 1 * 2^4 = 16. A leading zero does not mean octal. Values too large for int64_t,
    // infinity included, become its maximum, and NaN becomes 0.
    int64_t count;
    std::string mode;
  } cases[] = {
      {{}, "a:1", 7, "on"},
      {{"--addr=:8080"}, ":8080", 7, "on"},
      {{"--addr", ":8080"}, ":8080", 7, "on"},
      {{"--addr=a=b"}, "a=b", 7, "on"},
      {{"--addr="}, "", 7, "on"},
      {{"--addr", ""}, "", 7, "on"},
      {{"--addr", "--", "x"}, "x", 7, "on"},
      {{"--addr", "--", "--count=3"}, "--count=3", 7, "on"},
      {{"--count", "12", "--mode", "off", "--addr", "h"}, "h", 12, "off"},
      {{"--count=-5"}, "a:1", -5, "on"},
      {{"--count=1e3"}, "a:1", 1000, "on"},
      {{"--count=10.9"}, "a:1", 10, "on"},
      {{"--count=-2.5"}, "a:1", -2, "on"},
      {{"--count=010"}, "a:1", 10, "on"},
      {{"--count=0x1p4"}, "a:1", 16, "on"},
      {{"--count=inf"}, "a:1", max, "on"},
      {{"--count=NaN"}, "a:1", 0, "on"},
      {{"--count=1e300"}, "a:1", max, "on"},
      {{"--"}, "a:1", 7, "on"},
  };
  for (const auto& c : cases) {
    // A fresh Prog for each case keeps values stored by one from showing up in the next.
    Prog p;
    CommandLineOutcome r = p.app.Parse(c.args, kWidths);
    ASSERT_FALSE(r.error) << ::testing::PrintToString(c.args) << ": " << r.error->message;
    // No error, no exit status and no text together mark an ordinary parse.
    EXPECT_FALSE(r.exit_status);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(p.addr, c.addr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.count, c.count) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.mode, c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionsParseTest, ReportsErrorsWithTheirKind) {
  // kReading is for words that cannot be made out: an unknown option, a missing value, a stray
  // word, a bad argument file. kValues is for words that were read but whose value is refused or
  // repeated.
  constexpr ErrorKind kR = ErrorKind::kReading, kV = ErrorKind::kValues;
  struct Case {
    // A following word that starts with a dash is not taken as a value, so "--count" "-5" fails
    // where "--count=-5" works. --help takes no value, so "--help=true" leaves "true" behind as a
    // stray word. Words are handled in order: "--bogus" is reported before the missing file after
    // it is opened.
    Args args;
    ErrorKind kind;
    // 1e400 is refused because it does not fit a double, unlike 1e300, which fits and is then
    // clamped to the int64_t maximum. 0x3c is refused because a hexadecimal number needs a 'p'
    // exponent here.
    std::string message;
  } cases[] = {
      {{"--verbose"}, kR, "unknown long flag '--verbose'"},
      {{"--verbose=1"}, kR, "unknown long flag '--verbose'"},
      {{"--no-addr"}, kR, "unknown long flag '--no-addr'"},
      {{"--Addr=x"}, kR, "unknown long flag '--Addr'"},
      {{"-h"}, kR, "unknown short flag '-h'"},
      {{"-"}, kR, "unknown short flag '-'"},
      {{"-abc"}, kR, "unknown short flag '-a'"},
      {{"--addr"}, kR, "expected argument for flag '--addr'"},
      {{"--count", "-5"}, kR, "expected argument for flag '--count'"},
      {{"--addr", "--mode=on"}, kR, "expected argument for flag '--addr'"},
      {{"--addr", "--"}, kR, "expected argument for flag '--addr'"},
      {{"foo"}, kR, "unexpected foo"},
      {{"--addr=x", "foo"}, kR, "unexpected foo"},
      {{"--", "foo"}, kR, "unexpected foo"},
      {{"--", "--addr=x"}, kR, "unexpected --addr=x"},
      {{"--help=true"}, kR, "unexpected true"},
      {{"@"}, kR, "expected @ file to expand arguments from"},
      {{"@/nonexistent/opts"},
       kR,
       R"(failed to open arguments file "/nonexistent/opts": no such file or directory)"},
      {{"--bogus", "@/nonexistent/opts"}, kR, "unknown long flag '--bogus'"},
      {{"--count=1_000"}, kV, R"(strconv.ParseFloat: parsing "1_000": invalid syntax)"},
      {{"--count=0x3c"}, kV, R"(strconv.ParseFloat: parsing "0x3c": invalid syntax)"},
      {{"--count="}, kV, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {{"--count=1e400"}, kV, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {{"--mode=maybe"}, kV, "bad mode: maybe"},
      {{"--addr=1", "--addr=1"}, kV, "flag 'addr' cannot be repeated"},
      {{"--mode=off", "--count=1", "--mode=on"}, kV, "flag 'mode' cannot be repeated"},
      // The first failure in word order is the one reported.
      {{"--mode=bad", "--mode=on"}, kV, "bad mode: bad"},
      {{"--addr=1", "--addr=2", "--count=x"}, kV, "flag 'addr' cannot be repeated"},
      // A reading failure wins over a value failure before it.
      {{"--count=x", "-q"}, kR, "unknown short flag '-q'"},
  };
  for (const auto& c : cases) {
    Prog p;
    CommandLineOutcome r = p.app.Parse(c.args, kWidths);
    ASSERT_TRUE(r.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error->kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error->message, c.message);
    // Parse only describes the failure: it sets no status and prints nothing, so both are left to
    // its caller. Usage, tested below, fills them in itself.
    EXPECT_FALSE(r.exit_status);
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST(OptionsParseTest, BadValueLeavesFieldAndRepeatKeepsFirst) {
  Prog p;
  ASSERT_TRUE(p.app.Parse({"--mode=maybe", "--addr=z"}, kWidths).error);
  EXPECT_EQ(p.mode, "unset");  // given, so no default; the bad word is not stored
  Prog q;
  ASSERT_TRUE(q.app.Parse({"--count=3", "--count=4"}, kWidths).error);
  // The first value was stored before the repetition was found, so a failed Parse can leave fields
  // already changed.
  EXPECT_EQ(q.count, 3);
}

TEST(OptionsParseTest, BuiltinActionsAndTheirPrecedence) {
  // The expected texts come from a second, unparsed Prog with the same options.
  Prog ref;
  const Widths widths{100, 90};  // standard output, standard error
  // --help prints to standard error and --help-long to standard output, so each expected text is
  // laid out for the width of its own stream.
  const std::string usage_err = ref.app.UsageText(90);
  const std::string usage_out = ref.app.UsageText(100);
  const std::string man = ref.app.ManPage();
  const std::string bash = ref.app.BashScript();
  const std::string zsh = ref.app.ZshScript();
  // --help waits until the words have been read, so a later unreadable word defeats it, but it
  // comes before values are judged. The man page and the scripts act at their own word:
  // "--help-man=1" prints before the "1" could be a stray word, while "--help=true" fails.
  struct Case {
    Args args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, "", usage_err},
      {{"--no-help"}, "", usage_err},
      // --help wins over value failures and repetitions.
      {{"--help", "--mode=bogus"}, "", usage_err},
      {{"--count=x", "--help"}, "", usage_err},
      {{"--help", "--addr=1", "--addr=2"}, "", usage_err},
      {{"--help", "--help"}, "", usage_err},
      {{"--help-long"}, usage_out, ""},
      {{"--help-man"}, man, ""},
      {{"--no-help-man"}, man, ""},
      // These act once read, even when a later word cannot be read.
      {{"--help-man", "--bogus"}, man, ""},
      {{"--help-man=1"}, man, ""},
      {{"--completion-script-bash"}, bash, ""},
      {{"--completion-script-zsh", "-x"}, zsh, ""},
      // The first of several acts, and before --help.
      {{"--help", "--completion-script-bash", "--help-man"}, bash, ""},
      {{"--no-completion-script-zsh", "--help-long"}, zsh, ""},
  };
  for (const auto& c : cases) {
    Prog p;
    CommandLineOutcome r = p.app.Parse(c.args, widths);
    EXPECT_FALSE(r.error) << ::testing::PrintToString(c.args);
    // An empty optional does not equal 0, so this also checks that a status was set.
    EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }

  // A reading failure before the action, or one with --help, is a failure.
  for (const Args& args : {Args{"--bogus", "--help-man"}, Args{"--help", "--bogus"},
                           Args{"--help", "x"}, Args{"--help=true"}}) {
    Prog p;
    CommandLineOutcome r = p.app.Parse(args, widths);
    EXPECT_FALSE(r.exit_status) << ::testing::PrintToString(args);
    ASSERT_TRUE(r.error) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error->kind, ErrorKind::kReading);
  }
}

TEST(OptionsParseTest, CompletionIgnoresErrorsAndPrintsCandidates) {
  // Candidates stand one to a line in the order the options were added, after --help, with no
  // newline at the end. Hidden options such as --help-man are left out.
  const std::string all = "--help\n--addr\n--count\n--mode";
  struct Case {
    // A last word starting with "--" gets the whole list unless it is exactly an option's name; it
    // is not used as a filter, so "--ad" lists --count too. For another last word the one before
    // decides: "--addr" may be waiting for a value, so nothing is offered, but "--addr=" is not an
    // exact name and gives the list.
    Args args;
    std::string out;
  } cases[] = {
      {{"--completion-bash"}, ""},
      {{"--completion-bash", "--"}, all},
      {{"--completion-bash", "--ad"}, all},
      {{"--completion-bash", "--addr"}, ""},
      {{"--completion-bash", "--help-man"}, ""},  // hidden options are options too
      {{"--completion-bash", "--addr", ""}, ""},
      {{"--completion-bash", "--bogus", "x"}, all},  // unreadable, named by the word before
      {{"--completion-bash", "--addr=", "x"}, all},
      {{"--completion-bash", "x"}, ""},
      {{"--completion-bash", "x", "y"}, ""},
      {{"--completion-bash", "--count=zz", "--count=1", "--"}, all},
      {{"--completion-bash", "--help-man", "--"}, all},  // completion replaces the man page
  };
  for (const auto& c : cases) {
    Prog p;
    CommandLineOutcome r = p.app.Parse(c.args, kWidths);
    EXPECT_FALSE(r.error) << ::testing::PrintToString(c.args);
    // Unreadable, refused and repeated words still end with status 0 here, where without
    // completion they would be errors.
    EXPECT_EQ(r.exit_status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
  }

  // --no-completion-bash leaves completion off; an unread --completion-bash does nothing.
  Prog off;
  // With completion off, the remaining "--" merely ends the options, which leaves an ordinary
  // parse.
  CommandLineOutcome r = off.app.Parse({"--no-completion-bash", "--"}, kWidths);
  EXPECT_FALSE(r.exit_status);
  EXPECT_FALSE(r.error);
  Prog unread;
  r = unread.app.Parse({"--bogus", "--completion-bash", "--"}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "unknown long flag '--bogus'");
}

TEST(OptionsParseTest, UsageReadsTheWordsAgain) {
  Prog p;
  // Both words are readable and only their values are wrong, so Usage prints its text regardless,
  // as --help does. It sets no status, leaving that to the caller.
  CommandLineOutcome r = p.app.Usage({"--count=x", "--count=y"}, kWidths);
  EXPECT_FALSE(r.exit_status);
  EXPECT_EQ(r.err, p.app.UsageText(80));
  EXPECT_EQ(r.out, "");

  // A word that cannot be read replaces the usage text with a finished error line, program name
  // included, and status 1.
  r = p.app.Usage({"--addr=1", "--verbose"}, kWidths);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "prog: error: unknown long flag '--verbose'\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ArgFiles, ExpandsLinesInPlace) {
  // This yields the words "--mode=off", "--addr", "", "--count" and "12": lines starting with '#'
  // are dropped, the '\r' before a newline is removed, and the last line counts without a newline.
  std::string opts = Write("opts", "# comment\r\n--mode=off\r\n--addr\n\n#--count=9\n--count\n12");
  Prog p;
  CommandLineOutcome r = p.app.Parse({"@" + opts}, kWidths);
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(p.mode, "off");
  EXPECT_EQ(p.addr, "");  // the empty line is an empty word, the value of --addr
  EXPECT_EQ(p.count, 12);

  // A value may come from a file; files may name files; "--" inside a file ends options.
  std::string value = Write("value", "v1\n");
  std::string outer = Write("outer", "--count=3\n@" + value + "\n");
  Prog q;
  // The file is expanded before --addr looks for its value, so the next word it meets is
  // "--count=3", an option.
  r = q.app.Parse({"--addr", "@" + outer}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "expected argument for flag '--addr'");
  Prog s;
  // The words become "--addr", "v1", "--count=3", "v1": the first "v1" is the value of --addr and
  // the second has no option to belong to.
  r = s.app.Parse({"--addr", "@" + value, "@" + outer}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "unexpected v1");  // outer's @value expands to a plain word
  // The value is stored although reading failed at a later word.
  EXPECT_EQ(s.addr, "v1");
  std::string dashes = Write("dashes", "--\n--mode=off\n");
  Prog t;
  r = t.app.Parse({"@" + dashes}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "unexpected --mode=off");
}

TEST_F(ArgFiles, ReportsUnreadableFiles) {
  Prog p;
  // A directory can be opened but not read, hence "failed to read" where a missing file gives
  // "failed to open".
  CommandLineOutcome r = p.app.Parse({"@" + dir_}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::kReading);
  EXPECT_EQ(r.error->message, "failed to read arguments from \"" + dir_ + "\": is a directory");

  // "--addr=" takes 7 bytes, so the line is 65535 bytes without its newline, the longest accepted;
  // the next file has one byte more and fails.
  std::string fits = Write("fits", "--addr=" + std::string(65535 - 7, 'x') + "\n");
  Prog q;
  r = q.app.Parse({"@" + fits}, kWidths);
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(q.addr.size(), 65535u - 7);

  std::string too_long = Write("long", "--addr=" + std::string(65536 - 7, 'x') + "\n");
  Prog s;
  r = s.app.Parse({"@" + too_long}, kWidths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::kReading);
  // Only the start of the message is fixed, which leaves the wording of the reason free.
  EXPECT_TRUE(r.error->message.starts_with("failed to read arguments from \"" + too_long + "\": "))
      << r.error->message;

  // A file naming itself stops with an error instead of expanding for ever.
  std::string self = dir_ + "/self";
  // The path is worked out before the call because the file has to contain its own name.
  Write("self", "--mode=on\n@" + self + "\n");
  Prog t;
  r = t.app.Parse({"@" + self}, kWidths);
  ASSERT_TRUE(r.error);
  // Expanding the file again would also repeat --mode, a value failure, but the reading failure is
  // the one reported.
  EXPECT_EQ(r.error->kind, ErrorKind::kReading);
  EXPECT_TRUE(r.error->message.starts_with("failed to read arguments from \"" + self + "\": "))
      << r.error->message;
}

}  // namespace
}  // namespace platform::options
