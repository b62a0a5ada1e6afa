// The service's command line end to end, without leaving the process: values
// stored in the Config, the exact help texts and the failure path.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/scopegate/config.h"
#include "cmd/scopegate/flags.h"
#include "cmd/scopegate/logging.h"

namespace scopegate {
namespace {

using Args = std::vector<std::string>;

// The first width is for standard output, the second for standard error; the help tests below
// widen one at a time to show which of them a text follows.
const platform::options::Widths k80{80, 80};

// Compared byte for byte, so the two blanks after a flag too long for its column belong to the
// text. Help starts after 25 characters: "--cache-max-size=1000" has 21, and with an indent of 2
// and a gap of 2 it just fits, while the quoted addresses push their help to the next line. The
// same text is expected from --help, from --help-long and after a refused value.
const char kUsage80[] = R"(usage: scopegate [<flags>]

The Scopegate

Flags:
  --help                       Show context-sensitive help (also try --help-long
                               and --help-man).
  --listen-address="0.0.0.0:3101"  
                               Address to listen on.
  --keystone-address="127.0.0.1:5000"  
                               Keystone address
  --keystone-auth-url="/v3/auth/tokens"  
                               Keystone authentication URL
  --backend-auth-url="https://127.0.0.1:8888/api/v2/accounts/whoami/"  
                               Backend authentication URL
  --prometheus-address="127.0.0.1:9090"  
                               Prometheus address
  --cache-max-size=1000        The maximum size of tokens cache
  --cache-item-ttl=120         Default cache TTL
  --upstream-max-in-flight=20  Most requests forwarded to Prometheus at once
  --upstream-max-queued-per-project=100  
                               Most requests of one project waiting for
                               Prometheus
  --log-level=info             Only log messages with the given severity or
                               above. One of: [debug, info, warn, error]

)";

// Unlike the usage text this one is not wrapped: the --log-level sentence stays on one line
// although the test passes widths of 80.
const char kManPage[] = R"(.TH scopegate 1  ""
.SH "NAME"
scopegate
.SH "SYNOPSIS"
.TP
\fBscopegate [<flags>]\fR

.SH "DESCRIPTION"
The Scopegate
.SH "OPTIONS"
.TP
\fB--help\fR
Show context-sensitive help (also try --help-long and --help-man).
.TP
\fB--listen-address="0.0.0.0:3101"\fR
Address to listen on.
.TP
\fB--keystone-address="127.0.0.1:5000"\fR
Keystone address
.TP
\fB--keystone-auth-url="/v3/auth/tokens"\fR
Keystone authentication URL
.TP
\fB--backend-auth-url="https://127.0.0.1:8888/api/v2/accounts/whoami/"\fR
Backend authentication URL
.TP
\fB--prometheus-address="127.0.0.1:9090"\fR
Prometheus address
.TP
\fB--cache-max-size=1000\fR
The maximum size of tokens cache
.TP
\fB--cache-item-ttl=120\fR
Default cache TTL
.TP
\fB--upstream-max-in-flight=20\fR
Most requests forwarded to Prometheus at once
.TP
\fB--upstream-max-queued-per-project=100\fR
Most requests of one project waiting for Prometheus
.TP
\fB--log-level=info\fR
Only log messages with the given severity or above. One of: [debug, info, warn, error]
)";

// Puts a program path in front of the arguments, because RunCommandLine takes its first element as
// the program; its base name is the "scopegate" in the expected usage and error lines. Parsed
// values land in *cfg, which the callers fill with the defaults first.
CommandLineOutcome RunScopegate(const Args& args, Config* cfg,
                                platform::options::Widths widths = k80) {
  Args argv{"/usr/bin/scopegate"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommandLine(argv, cfg, widths);
}

TEST(FlagsTest, NoArgumentsGiveTheDefaults) {
  Config cfg = DefaultConfig;
  CommandLineOutcome r = RunScopegate({}, &cfg);
  EXPECT_FALSE(r.exit_status);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(cfg.ListenAddress, "0.0.0.0:3101");
  EXPECT_EQ(cfg.KeystoneAddress, "127.0.0.1:5000");
  EXPECT_EQ(cfg.KeystoneAuthUrl, "/v3/auth/tokens");
  EXPECT_EQ(cfg.BackendAuthUrl, "https://127.0.0.1:8888/api/v2/accounts/whoami/");
  EXPECT_EQ(cfg.PrometheusAddress, "127.0.0.1:9090");
  EXPECT_EQ(cfg.CacheMaxSize, 1000);
  EXPECT_EQ(cfg.CacheItemTTL, 120);
  EXPECT_EQ(cfg.upstream_max_in_flight, 20);
  EXPECT_EQ(cfg.upstream_max_queued_per_project, 100);
  EXPECT_EQ(cfg.LogLevel.s, "info");
  EXPECT_EQ(cfg.LogLevel.o, unsigned{kLevelInfo | kLevelWarn | kLevelError});
}

TEST(FlagsTest, EachOptionReachesItsField) {
  Config cfg = DefaultConfig;
  CommandLineOutcome r = RunScopegate(
      {"--listen-address=:8080", "--keystone-address", "ks:5000", "--keystone-auth-url=/v",
       "--backend-auth-url=https://b/w", "--prometheus-address", "p:9", "--cache-max-size=1e3",
       "--cache-item-ttl=010", "--upstream-max-in-flight=2", "--upstream-max-queued-per-project",
       "7.9", "--log-level", "warn"},
      &cfg);
  ASSERT_FALSE(r.exit_status) << r.err;
  EXPECT_EQ(cfg.ListenAddress, ":8080");
  EXPECT_EQ(cfg.KeystoneAddress, "ks:5000");
  EXPECT_EQ(cfg.KeystoneAuthUrl, "/v");
  EXPECT_EQ(cfg.BackendAuthUrl, "https://b/w");
  EXPECT_EQ(cfg.PrometheusAddress, "p:9");
  EXPECT_EQ(cfg.CacheMaxSize, 1000);
  EXPECT_EQ(cfg.CacheItemTTL, 10);
  EXPECT_EQ(cfg.upstream_max_in_flight, 2);
  EXPECT_EQ(cfg.upstream_max_queued_per_project, 7);
  EXPECT_EQ(cfg.LogLevel.s, "warn");
  EXPECT_EQ(cfg.LogLevel.o, unsigned{kLevelWarn | kLevelError});
}

// Both kinds of failure exit with 1 and start with the same ctx line. Arguments the parser cannot
// make sense of are then followed by a short "scopegate: error:" line; a value that cannot be
// stored, or a repeated --log-level, is followed by the whole usage text.
TEST(FlagsTest, FailuresPrintTheLineAndThenUsageOrTheParserLine) {
  const std::string ctx = "Error parsing commandline arguments: ";
  // "-5" after a blank is not taken as a value, so --cache-max-size lacks its argument. "--" ends
  // the flags, which turns foo into a positional argument, and that is refused. With "--bogus" in
  // front the error wins over --help-man; ManPageAndCompletion has the opposite order.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--verbose"},
       ctx + "unknown long flag '--verbose'\nscopegate: error: unknown long flag '--verbose'\n"},
      {{"-h"}, ctx + "unknown short flag '-h'\nscopegate: error: unknown short flag '-h'\n"},
      {{"--listen-address"},
       ctx + "expected argument for flag '--listen-address'\n" +
           "scopegate: error: expected argument for flag '--listen-address'\n"},
      {{"--cache-max-size", "-5"},
       ctx + "expected argument for flag '--cache-max-size'\n" +
           "scopegate: error: expected argument for flag '--cache-max-size'\n"},
      {{"--", "foo"}, ctx + "unexpected foo\nscopegate: error: unexpected foo\n"},
      {{"--bogus", "--help-man"},
       ctx + "unknown long flag '--bogus'\nscopegate: error: unknown long flag '--bogus'\n"},
      {{"--log-level=loud"}, ctx + "unrecognized log level: loud\n" + kUsage80},
      {{"--log-level=INFO"}, ctx + "unrecognized log level: INFO\n" + kUsage80},
      {{"--log-level=debug", "--log-level=info"},
       ctx + "flag 'log-level' cannot be repeated\n" + kUsage80},
      {{"--cache-item-ttl=0x3c"},
       ctx + "strconv.ParseFloat: parsing \"0x3c\": invalid syntax\n" + kUsage80},
      {{"--cache-max-size=1_000"},
       ctx + "strconv.ParseFloat: parsing \"1_000\": invalid syntax\n" + kUsage80},
  };
  for (const auto& c : cases) {
    // A fresh Config for each case keeps values stored by one command line out of the next.
    Config cfg = DefaultConfig;
    CommandLineOutcome r = RunScopegate(c.args, &cfg);
    EXPECT_EQ(r.exit_status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  // A refused level leaves the one already stored in place.
  Config cfg = DefaultConfig;
  // "warn" differs from the default "info", so the checks can tell an untouched level from one
  // that was reset.
  cfg.LogLevel = {"warn", kLevelWarn | kLevelError};
  RunScopegate({"--log-level=loud"}, &cfg);
  EXPECT_EQ(cfg.LogLevel.s, "warn");
  EXPECT_EQ(cfg.LogLevel.o, unsigned{kLevelWarn | kLevelError});
}

// The full text once; how help wraps at other widths is the wrapping table's
// (tests/platform/options/text_test.cc). Here: each output gets its own width.
TEST(FlagsTest, HelpTextsUseTheWidthOfTheirOutput) {
  const std::string level_unwrapped =
      "  --log-level=info             Only log messages with the given severity or above. One of: "
      "[debug, info, warn, error]\n";
  Config cfg = DefaultConfig;
  // --help goes to standard error, at its width, even together with a bad value.
  CommandLineOutcome r = RunScopegate({"--help", "--log-level=bogus"}, &cfg);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage80);
  r = RunScopegate({"--help"}, &cfg, {80, 120});
  EXPECT_NE(r.err.find(level_unwrapped), std::string::npos) << r.err;
  // --help-long gives the same text on standard output, at that width.
  Config cfg2 = DefaultConfig;
  r = RunScopegate({"--help-long"}, &cfg2);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kUsage80);
  EXPECT_EQ(r.err, "");
  r = RunScopegate({"--help-long"}, &cfg2, {120, 80});
  EXPECT_NE(r.out.find(level_unwrapped), std::string::npos) << r.out;
}

TEST(FlagsTest, ManPageAndCompletion) {
  Config cfg = DefaultConfig;
  CommandLineOutcome r = RunScopegate({"--help-man", "--bogus"}, &cfg);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, kManPage);
  EXPECT_EQ(r.err, "");

  r = RunScopegate({"--completion-bash", "--"}, &cfg);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n"
            "--backend-auth-url\n--prometheus-address\n--cache-max-size\n--cache-item-ttl\n"
            "--upstream-max-in-flight\n--upstream-max-queued-per-project\n--log-level");
  r = RunScopegate({"--completion-bash", "--log-level"}, &cfg);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(FlagsTest, ApplicationNameIsTheBaseNameOfTheProgramPath) {
  Config cfg = DefaultConfig;
  CommandLineOutcome r = RunCommandLine({"./bin/sg", "--x"}, &cfg, k80);
  EXPECT_EQ(r.err,
            "Error parsing commandline arguments: unknown long flag '--x'\n"
            "sg: error: unknown long flag '--x'\n");
  r = RunCommandLine({"sg2", "--help"}, &cfg, k80);
  EXPECT_TRUE(r.err.starts_with("usage: sg2 [<flags>]\n")) << r.err;
  r = RunCommandLine({}, &cfg, k80);  // no program path at all
  EXPECT_FALSE(r.exit_status);
  EXPECT_EQ(AppName("/usr/bin/scopegate"), "scopegate");
  EXPECT_EQ(AppName("scopegate"), "scopegate");
  // The name is what follows the last slash, so a path ending in a slash leaves it empty.
  EXPECT_EQ(AppName("/usr/bin/"), "");
}

}  // namespace
}  // namespace scopegate
