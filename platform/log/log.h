// A structured logger that writes each record as one line of key=value pairs.
//
// A record is an ordered list of fields, each a key and a value. Logging a record
// passes it through four stages, outermost first:
//   1. context: `ts` (the current UTC time) and `caller` (base file name and line of
//      the statement that logged) are put in front of the record's own fields;
//      logging at a severity also puts `level` in front of everything else;
//   2. level filter: the first severity value among the record's values decides;
//      a record whose severity bit is not in the filter setting is dropped, and a
//      record without any severity value passes;
//   3. line formatter: the fields in order, separated by one blank, each written
//      as key, "=" and value, then a line feed;
//   4. locked writer: the finished line is written with one write(2) call (continued
//      after a partial write) while the writer's lock is held, so lines of concurrent
//      records never interleave. A failed write is ignored.
//
// A line therefore always begins `level=... ts=... caller=...`. A record never spans
// two lines: line feeds and other control characters inside values are escaped.
//
// Values are written as follows: an absent value as a bare null; a text, or an
// error's message, bare when it needs no quoting, quoted otherwise, and always quoted
// when it is exactly null; a byte string like a text but without the null special
// case; a severity as its name. A value needs quoting when it contains a blank, a
// byte below 0x20, "=", a double quote, a byte that is not part of valid UTF-8, or
// U+FFFD. Inside quotes, a double quote and a backslash are escaped with a
// backslash, line feed, carriage return and tab become \n, \r and \t, other bytes
// below 0x20 become \u00XX (lower-case hex), and every invalid UTF-8 byte and every
// U+FFFD becomes \ufffd. A field given without a value is written key=(MISSING).
//
// Lines are bounded: a text, byte string or error message longer than
// kMaxLogValueBytes (4 KiB) is cut to its first 4096 bytes (a few fewer when the
// cut would split a UTF-8 character) and written quoted, with the marker
// "...(N more bytes)" before the closing quote, N being how many bytes of the value
// were left out:  body="{\"status\":\"success\", ...(12345 more bytes)"
//
// Formatting buffers are taken from a pool owned by the logger and returned after the
// write, so a logger in steady use does not allocate per record.
//
// Thread-safety: a Logger may be used concurrently from any number of threads.
// Ownership: the logger does not own its file descriptor; the descriptor must stay
// open for the logger's lifetime. Values passed to a logging call are only read
// during that call.

#ifndef SCOPEGATE_PLATFORM_LOG_LOG_H_
#define SCOPEGATE_PLATFORM_LOG_LOG_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Severities, each one bit of a filter setting.
enum class Severity : unsigned { kDebug = 1, kInfo = 2, kWarn = 4, kError = 8 };

// Returns "debug", "info", "warn" or "error".
std::string_view SeverityName(Severity severity);

// The value of one field. A LogValue refers to the characters it was made from and
// does not copy them; they must outlive the logging call.
class LogValue {
 public:
  enum class Kind : unsigned char { kMissing, kAbsent, kText, kBytes, kError, kSeverity };

  // A value that was not given: its field is a dangling key, written key=(MISSING).
  constexpr LogValue() = default;

  static constexpr LogValue Text(std::string_view text) { return LogValue(Kind::kText, text); }
  static constexpr LogValue Bytes(std::string_view bytes) { return LogValue(Kind::kBytes, bytes); }
  // An error, written as its message text.
  static constexpr LogValue Error(std::string_view message) {
    return LogValue(Kind::kError, message);
  }
  static constexpr LogValue Absent() { return LogValue(Kind::kAbsent, {}); }
  static constexpr LogValue Level(Severity severity) {
    LogValue v(Kind::kSeverity, {});
    v.severity_ = severity;
    return v;
  }

  constexpr Kind kind() const { return kind_; }
  // The text, bytes or message; empty for the other kinds.
  constexpr std::string_view data() const { return data_; }
  // REQUIRES: kind() == Kind::kSeverity.
  constexpr Severity severity() const { return severity_; }

 private:
  constexpr LogValue(Kind kind, std::string_view data) : kind_(kind), data_(data) {}

  Kind kind_ = Kind::kMissing;
  Severity severity_ = Severity::kDebug;
  std::string_view data_;
};

// One key and its value. `{"msg"}` alone is a dangling key.
// REQUIRES: the key is not empty and holds no blank, control character, "=" or
// double quote (such bytes are written as "_" so the line stays one line).
struct LogField {
  std::string_view key;
  LogValue value = {};
};

// A wall clock with nanosecond resolution.
using LogClock = std::function<std::chrono::sys_time<std::chrono::nanoseconds>()>;

// The longest text, byte string or error message written whole (see above).
inline constexpr size_t kMaxLogValueBytes = 4096;

// Appends `value` as the formatter writes it (see the opening paragraph).
void AppendLogValue(const LogValue& value, std::string* out);

// Appends `t` as 2024-03-05T10:15:30.1234Z: UTC, up to nine fraction digits with
// trailing zeros removed, and no point when the fraction is zero.
void AppendLogTimestamp(std::chrono::sys_time<std::chrono::nanoseconds> t, std::string* out);

class Logger {
 public:
  // Writes to `fd` the records whose severity bit is in `filter_bits`, stamped by the
  // system clock.
  Logger(unsigned filter_bits, int fd);
  // As above, with `clock` as the source of `ts` (called once per written record).
  // REQUIRES: clock is callable and safe to call from several threads at once.
  Logger(unsigned filter_bits, int fd, LogClock clock);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs one record at `severity`: `level`, `ts`, `caller`, then `fields`. `loc`
  // names the calling statement; leave it defaulted. Nothing that goes wrong while
  // logging reaches the caller.
  void Log(Severity severity, std::initializer_list<LogField> fields,
           std::source_location loc = std::source_location::current()) noexcept;

  void Debug(std::initializer_list<LogField> fields,
             std::source_location loc = std::source_location::current()) noexcept {
    Log(Severity::kDebug, fields, loc);
  }
  void Info(std::initializer_list<LogField> fields,
            std::source_location loc = std::source_location::current()) noexcept {
    Log(Severity::kInfo, fields, loc);
  }
  void Warn(std::initializer_list<LogField> fields,
            std::source_location loc = std::source_location::current()) noexcept {
    Log(Severity::kWarn, fields, loc);
  }
  void Error(std::initializer_list<LogField> fields,
             std::source_location loc = std::source_location::current()) noexcept {
    Log(Severity::kError, fields, loc);
  }

  // Logs a record without a `level` field: `ts`, `caller`, then `fields`. The filter
  // decides by the first severity value among `fields`; with none, the record passes.
  void LogRecord(std::initializer_list<LogField> fields,
                 std::source_location loc = std::source_location::current()) noexcept;

 private:
  // Filters, formats and writes one record; `level` may be null.
  void Emit(const LogField* level, std::span<const LogField> fields,
            const std::source_location& loc) noexcept;
  std::string AcquireBuffer();
  void ReleaseBuffer(std::string buffer);
  void Write(std::string_view line);

  const unsigned filter_bits_;
  const int fd_;
  const LogClock clock_;

  std::mutex pool_mu_;
  std::vector<std::string> pool_;  // guarded by pool_mu_

  std::mutex write_mu_;  // held for each record's write
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_LOG_LOG_H_
