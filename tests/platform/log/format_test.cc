#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace platform {
namespace {

using namespace std::chrono;
using namespace std::literals;

// A file in memory that a logger writes to; Contents() reads back all of it.
class MemoryFile {
 public:
  // The file has no path and vanishes with its last descriptor. Declare it before the Logger that
  // writes to it, so that the logger is destroyed first.
  MemoryFile() : fd_(memfd_create("log", 0)) {}
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    // pread takes its own offset and leaves the file position alone, so reading back doesn't move
    // where the logger writes next. The loop stops at the end of the file or at an error, keeping
    // what it has by then.
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
};

sys_time<nanoseconds> FixedTime() {
  return sys_days{2024y / 3 / 5} + 10h + 15min + 30s + 123456789ns;
}

constexpr unsigned kAll = 15;

TEST(LogFormat, Values) {
  struct Case {
    LogValue value;
    std::string_view want;
  };
  const Case cases[] = {
      {LogValue::Text("abc"), "abc"},
      {LogValue::Text("a b"), R"("a b")"},
      {LogValue::Text(""), ""},
      {LogValue::Text("null"), R"("null")"},
      {LogValue::Error("null"), R"("null")"},
      {LogValue::Bytes("null"), "null"},
      {LogValue::Absent(), "null"},
      {LogValue(), "(MISSING)"},
      {LogValue::Level(Severity::kWarn), "warn"},
      {LogValue::Text("nullx"), "nullx"},
      {LogValue::Text("a=b"), R"("a=b")"},
      {LogValue::Text(R"(say "hi")"), R"("say \"hi\"")"},
      {LogValue::Text(R"(a\b)"), R"(a\b)"},
      {LogValue::Text(R"(a\b c)"), R"("a\\b c")"},
      {LogValue::Text("l1\nl2"), R"("l1\nl2")"},
      {LogValue::Text("\r\t"), R"("\r\t")"},
      {LogValue::Text("\x01"), R"("\u0001")"},
      {LogValue::Text("x\x1f"), R"("x\u001f")"},
      {LogValue::Text("\x7f"), R"("\u007f")"},
      {LogValue::Text("\x7f "), R"("\u007f ")"},
      {LogValue::Text("caf\xc3\xa9"), "caf\xc3\xa9"},
      {LogValue::Text("\xe6\x97\xa5 \xf0\x9f\x98\x80"), "\"\xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {LogValue::Text("h\xffi"), R"("h\ufffdi")"},
      {LogValue::Text("\xe2\x82"), R"("\ufffd\ufffd")"},                      // cut short
      {LogValue::Text("\xc0\x80"), R"("\ufffd\ufffd")"},                      // overlong
      {LogValue::Text("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {LogValue::Text("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {LogValue::Text("a\xef\xbf\xbd"), R"("a\ufffd")"},                      // U+FFFD itself
      {LogValue::Bytes("a b\n"), R"("a b\n")"},
      {LogValue::Bytes("\xff"), R"("\ufffd")"},
      {LogValue::Error("Get \"https://x/\": EOF"), R"("Get \"https://x/\": EOF")"},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendLogValue(c.value, &got);
    EXPECT_EQ(got, c.want) << "input: " << c.value.data();
  }
}

// Whatever a terminal or a log reader could take as control is escaped, as \u with four hex
// digits, and the value quoted; characters beside them, ASCII or not, stay as they are.
TEST(LogFormat, EscapesWhatATerminalCouldTakeAsControl) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"a\x7f"
       "b",
       R"("a\u007fb")"},                            // DEL
      {"next\xc2\x85line", R"("next\u0085line")"},  // U+0085, NEXT LINE
      {"\xc2\x9b"
       "31m red",
       R"("\u009b31m red")"},                             // U+009B, the CSI
      {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},          // both ends of C1
      {"one\xe2\x80\xa8two", R"("one\u2028two")"},        // LINE SEPARATOR
      {"one\xe2\x80\xa9two", R"("one\u2029two")"},        // PARAGRAPH SEPARATOR
      {"\xd8\x9c", R"("\u061c")"},                        // ARABIC LETTER MARK
      {"\xe2\x80\x8e\xe2\x80\x8f", R"("\u200e\u200f")"},  // LRM, RLM
      {"\xe2\x80\xaa\xe2\x80\xae", R"("\u202a\u202e")"},  // embeddings and overrides
      {"user\xe2\x81\xa6nimda\xe2\x81\xa9", R"("user\u2066nimda\u2069")"},       // isolates
      {"\x1b[2J", R"("\u001b[2J")"},                                             // ESC, as before
      {"\xc2\xa0\xe2\x80\x8d\xe2\x81\xaa", "\xc2\xa0\xe2\x80\x8d\xe2\x81\xaa"},  // not controls
      {"\xc2\x85\xff", R"("\u0085\ufffd")"},  // invalid bytes as before
  };
  for (const auto& c : cases) {
    std::string got;
    AppendLogValue(LogValue::Text(c.text), &got);
    EXPECT_EQ(got, c.want) << "input: " << c.text;
  }
}

// Values beyond 4 KiB are cut, quoted, and say how much was left out; a cut never
// splits a UTF-8 character (it would read as invalid bytes).
TEST(LogFormat, LongValuesAreCutWithAMarker) {
  const std::string a4096(kMaxLogValueBytes, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string value;
    std::string want;
  };
  // The bound counts input bytes, not output: a leading quote counts once though it is written as
  // two characters. With 4095 a's, the 3-byte euro sign would end at 4098, so the cut falls back
  // to 4095 and leaves 3 + 4 = 7 bytes. With 4093 it ends exactly at 4096 and stays, leaving the 4
  // of "tail".
  const Case cases[] = {
      {a4096, a4096},  // exactly the bound: whole and bare
      {a4096 + "b", "\"" + a4096 + "...(1 more bytes)\""},
      {a4096 + std::string(12345, 'z'), "\"" + a4096 + "...(12345 more bytes)\""},
      // The euro sign would straddle the bound: cut before it.
      {a4096.substr(1) + euro + "tail", "\"" + a4096.substr(1) + "...(7 more bytes)\""},
      {a4096.substr(2) + euro + "tail", "\"" + a4096.substr(2) + "...(7 more bytes)\""},
      {a4096.substr(3) + euro + "tail", "\"" + a4096.substr(3) + euro + "...(4 more bytes)\""},
      // An invalid byte at the bound is cut like any byte; what is kept is escaped.
      {a4096.substr(1) + "\x80\x80", "\"" + a4096.substr(1) + "\\ufffd...(1 more bytes)\""},
      // What is kept is escaped as usual.
      {"\"" + a4096, "\"\\\"" + a4096.substr(1) + "...(1 more bytes)\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLogValue(LogValue::Text(c.value), &out);
    EXPECT_EQ(out, c.want) << c.value.size();
  }
  std::string out;
  AppendLogValue(LogValue::Bytes(a4096 + "12"), &out);
  EXPECT_EQ(out, "\"" + a4096 + "...(2 more bytes)\"");
  out.clear();
  AppendLogValue(LogValue::Error(a4096 + "12"), &out);
  EXPECT_EQ(out, "\"" + a4096 + "...(2 more bytes)\"");

  // A whole record with a huge value stays one bounded line.
  MemoryFile file;
  Logger logger(kAll, file.fd(), FixedTime);
  const std::string huge(1 << 20, 'x');
  logger.Info({{"body", LogValue::Bytes(huge)}});
  const std::string line = file.Contents();
  // The 200 bytes leave room for level, time, caller, key and marker. The value has 1048576 bytes,
  // so the marker must report 1044480.
  EXPECT_LT(line.size(), kMaxLogValueBytes + 200) << line.substr(0, 200);
  EXPECT_TRUE(
      line.ends_with("...(" + std::to_string(huge.size() - kMaxLogValueBytes) + " more bytes)\"\n"))
      << line.substr(line.size() - 100);
}

TEST(LogFormat, Timestamps) {
  const sys_days day = sys_days{2024y / 3 / 5};
  struct Case {
    sys_time<nanoseconds> t;
    std::string_view want;
  };
  // Trailing zeros of the fraction are dropped, and the point too when nothing is left: 123400000
  // ns gives ".1234". Half a second before the epoch must round down to 23:59:59 and keep ".5";
  // rounding toward zero would give the wrong second.
  const Case cases[] = {
      {day + 10h + 15min + 31s, "2024-03-05T10:15:31Z"},
      {day + 10h + 15min + 30s + 123456789ns, "2024-03-05T10:15:30.123456789Z"},
      {day + 10h + 15min + 30s + 123400000ns, "2024-03-05T10:15:30.1234Z"},
      {day + 10h + 15min + 30s + 200ms, "2024-03-05T10:15:30.2Z"},
      {day + 1ns, "2024-03-05T00:00:00.000000001Z"},
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00Z"},
      {sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 500ms, "2000-02-29T23:59:59.5Z"},
      {sys_time<nanoseconds>{} - 500ms, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    MemoryFile file;
    // The clock refers to the loop's current case, which outlives this logger.
    Logger logger(kAll, file.fd(), [&] { return c.t; });
    // An empty record without a level, so the line begins with the timestamp.
    logger.LogRecord({});
    const std::string line = file.Contents();
    ASSERT_EQ(line.substr(0, 3), "ts=");
    // The timestamp runs from just after "ts=" to the first space.
    EXPECT_EQ(line.substr(3, line.find(' ') - 3), c.want);
  }
}

TEST(LogFormat, WholeLineWithCallerOfTheLoggingStatement) {
  MemoryFile file;
  Logger logger(kAll, file.fd(), FixedTime);
  // Counts on the Info call being on the very next line and the Error call on the one after it;
  // keep the three together.
  const unsigned line = __LINE__ + 1;
  logger.Info({{"msg", LogValue::Text("Validate token")}});
  // A key given without a value is still written, with "(MISSING)" in the value's place.
  logger.Error({{"err", LogValue::Error("boom")}, {"dangling"}});
  EXPECT_EQ(file.Contents(),
            "level=info ts=2024-03-05T10:15:30.123456789Z caller=format_test.cc:" +
                std::to_string(line) + " msg=\"Validate token\"\n" +
                "level=error ts=2024-03-05T10:15:30.123456789Z caller=format_test.cc:" +
                std::to_string(line + 1) + " err=boom dangling=(MISSING)\n");
}

TEST(LogFormat, RecordNeverSpansTwoLines) {
  MemoryFile file;
  Logger logger(kAll, file.fd(), FixedTime);
  // Both halves of a field are tried: line breaks in the value must come out escaped, and the
  // space in the key becomes an underscore, since it would otherwise split the key in two.
  logger.Info({{"msg", LogValue::Bytes("{\"a\":\n1}\r\n")}, {"bad key", LogValue::Text("x=y")}});
  const std::string out = file.Contents();
  // The first newline must also be the last character, which rules out a second line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_NE(out.find(R"( msg="{\"a\":\n1}\r\n" bad_key="x=y")"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform
