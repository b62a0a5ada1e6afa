/*
 * Checks the table of level words and then a real logger built from a Config. The second test
 * swaps the process's standard error for a pipe, logs at three levels, restores the descriptor and
 * reads back what arrived.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cmd/scopegate/logging.h"

namespace scopegate {
namespace {

// The one table of level words (the command line reads --log-level with it).
TEST(ParseLogLevel, Words) {
  // The bits are compared only for words that are accepted; a refused word is checked by its error
  // message instead.
  struct Case {
    std::string word;
    bool ok;
    unsigned bits;
  };
  const Case cases[] = {
      {"debug", true, kLevelDebug | kLevelInfo | kLevelWarn | kLevelError},
      {"info", true, kLevelInfo | kLevelWarn | kLevelError},
      {"warn", true, kLevelWarn | kLevelError},
      {"error", true, kLevelError},
      {"INFO", false, 0},  // exactly, in lower case
      {"Debug", false, 0},
      {"", false, 0},
      {"warning", false, 0},
      {"info ", false, 0},
      {"loud", false, 0},
  };
  for (const Case& c : cases) {
    const platform::Result<LogLevel> level = ParseLogLevel(c.word);
    ASSERT_EQ(level.has_value(), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(level->s, c.word);
      EXPECT_EQ(level->o, c.bits) << c.word;
    } else {
      EXPECT_EQ(level.error().message(), "unrecognized log level: " + c.word);
    }
  }
}

// The service's logger writes to standard error and drops what its level filters out.
TEST(NewLogger, WritesFilteredLinesToStandardError) {
  Config cfg = DefaultConfig;
  platform::Result<LogLevel> level = ParseLogLevel("error");
  ASSERT_TRUE(level);
  cfg.LogLevel = *level;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard error so that it can be put back after the logger is gone.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  {
    auto logger = NewLogger(cfg);
    logger->Debug({{"msg", platform::LogValue::Text("Validate token")}});
    logger->Info({{"msg", platform::LogValue::Bytes("{}")}});
    logger->Error({{"err", platform::LogValue::Error("refused")}});
  }
  // Putting the old descriptor back closes one copy of the pipe's write end, and close(fds[1]) the
  // other. While either stayed open, the read loop below would wait forever and never see the end.
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);

  EXPECT_EQ(out.rfind("level=error ts=", 0), 0u) << out;
  EXPECT_NE(out.find(" caller=logging_test.cc:"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" err=refused\n")) << out;
  // A first newline at the very end means exactly one record.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "only the error record passes: " << out;
}

}  // namespace
}  // namespace scopegate
