/*
 * Drives the logger through a real descriptor and judges it by the bytes that come out. The two
 * filter tests give a fresh logger an in-memory file, log one record and read the file back; the
 * last test lets two threads share one logger on a pipe that a third thread drains. The bits given
 * to the constructor select which severities are written, and a record's severity comes from the
 * call or from its own fields.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace platform {
namespace {

// Reads back everything a logger wrote to an in-memory file.
std::string Contents(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  // The explicit offset matters: the logger's writes leave the shared file position at the end,
  // where a plain read would find nothing. End of file and a failed read both stop the loop.
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, n);
  return out;
}

TEST(LogFilter, SeverityAgainstFilterBits) {
  struct Case {
    unsigned bits;
    Severity severity;
    bool written;
  };
  // The bits form a set, not a threshold: 2 passes kInfo but blocks kError, and 12 (8 + 4) passes
  // kWarn but blocks kInfo.
  const Case cases[] = {
      {15, Severity::kDebug, true}, {15, Severity::kError, true}, {14, Severity::kDebug, false},
      {14, Severity::kInfo, true},  {14, Severity::kWarn, true},  {12, Severity::kInfo, false},
      {12, Severity::kWarn, true},  {8, Severity::kWarn, false},  {8, Severity::kError, true},
      {0, Severity::kError, false}, {2, Severity::kInfo, true},   {2, Severity::kError, false},
  };
  for (const Case& c : cases) {
    const int fd = memfd_create("log", 0);
    Logger logger(c.bits, fd);
    logger.Log(c.severity, {{"msg", LogValue::Text("x")}});
    const std::string out = Contents(fd);
    close(fd);
    // The time after the prefix changes from run to run, so the comparison stops before it.
    const std::string prefix = "level=" + std::string(SeverityName(c.severity)) + " ts=";
    if (c.written) {
      EXPECT_EQ(out.substr(0, prefix.size()), prefix) << c.bits;
    } else {
      EXPECT_EQ(out, "") << c.bits << " " << SeverityName(c.severity);
    }
  }
}

// Without `level`, the first severity value among the fields decides, and a record
// with none passes whatever the setting.
TEST(LogFilter, FirstSeverityValueDecides) {
  const LogValue debug = LogValue::Level(Severity::kDebug);
  const LogValue error = LogValue::Level(Severity::kError);
  auto written = [](unsigned bits, auto log) {
    const int fd = memfd_create("log", 0);
    Logger logger(bits, fd);
    log(logger);
    const bool any = !Contents(fd).empty();
    close(fd);
    return any;
  };
  EXPECT_TRUE(written(0, [](Logger& l) { l.LogRecord({{"msg", LogValue::Text("x")}}); }));
  // Setting 8 admits kError and blocks kDebug, so swapping the two fields flips the outcome.
  EXPECT_FALSE(written(8, [&](Logger& l) { l.LogRecord({{"a", debug}, {"b", error}}); }));
  EXPECT_TRUE(written(8, [&](Logger& l) { l.LogRecord({{"a", error}, {"b", debug}}); }));
  // A text that spells a severity's name is not a severity.
  EXPECT_TRUE(written(8, [&](Logger& l) {
    l.LogRecord({{"msg", LogValue::Text("debug")}, {"a", error}});
  }));
}

// Records far larger than a pipe's atomic write size (five values just under the
// 4 KiB bound each), logged from two threads at once, still arrive as whole lines,
// one after the other.
TEST(LogWriter, ConcurrentRecordsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // The reader must run alongside the writers: 200 records of over 20,000 bytes outgrow the pipe's
  // buffer, and undrained writes would block for ever.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  constexpr int kRecords = 100;
  constexpr size_t kValueSize = 4000;
  static_assert(kValueSize <= kMaxLogValueBytes);
  {
    Logger logger(15, fds[1]);
    auto run = [&logger](char fill) {
      const std::string value(kValueSize, fill);
      for (int i = 0; i < kRecords; ++i) {
        logger.Info({{"msg", LogValue::Text(value)},
                     {"a", LogValue::Text(value)},
                     {"b", LogValue::Text(value)},
                     {"c", LogValue::Text(value)},
                     {"d", LogValue::Text(value)}});
      }
    };
    std::thread a(run, 'A');
    std::thread b(run, 'B');
    a.join();
    b.join();
  }
  // This close gives the reader its end of file; joining it first would hang.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int lines[2] = {0, 0};
  for (size_t start = 0; start < received.size();) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string_view line(received.data() + start, end - start);
    const size_t msg = line.find(" msg=");
    ASSERT_NE(msg, std::string::npos);
    const std::string_view fields = line.substr(msg + 5);
    ASSERT_FALSE(fields.empty());
    // The first fill character names the writer, so one byte from the other thread breaks the
    // match.
    const std::string value(kValueSize, fields[0]);
    ASSERT_EQ(fields, value + " a=" + value + " b=" + value + " c=" + value + " d=" + value)
        << "interleaved line";
    ++lines[fields[0] == 'A' ? 0 : 1];
    start = end + 1;
  }
  EXPECT_EQ(lines[0], kRecords);
  EXPECT_EQ(lines[1], kRecords);
}

}  // namespace
}  // namespace platform
