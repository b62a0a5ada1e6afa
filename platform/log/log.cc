// The logger's stages: context, level filter, and the locked writer.

#include "platform/log/log.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace platform {
namespace {

// Buffers that grew beyond this for an unusually long record are not kept, so one
// huge record does not pin its memory for the life of the process.
constexpr size_t kMaxPooledCapacity = 64 * 1024;
constexpr size_t kInitialCapacity = 512;

std::chrono::sys_time<std::chrono::nanoseconds> SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void AppendKey(std::string_view key, std::string* out) {
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    out->push_back(b <= 0x20 || c == '=' || c == '"' ? '_' : c);
  }
}

void AppendField(const LogField& field, std::string* out) {
  AppendKey(field.key, out);
  out->push_back('=');
  AppendLogValue(field.value, out);
}

// Appends the caller value: base file name, a colon and the line.
void AppendCaller(const std::source_location& loc, std::string* out) {
  std::string_view file = loc.file_name();
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  char text[256];
  file = file.substr(file.size() - std::min(file.size(), sizeof text - 16));
  char* p = std::copy(file.begin(), file.end(), text);
  *p++ = ':';
  p = std::to_chars(p, text + sizeof text, loc.line()).ptr;
  AppendLogValue(LogValue::Text(std::string_view(text, p - text)), out);
}

}  // namespace

Logger::Logger(unsigned filter_bits, int fd) : Logger(filter_bits, fd, SystemNow) {}

Logger::Logger(unsigned filter_bits, int fd, LogClock clock)
    : filter_bits_(filter_bits), fd_(fd), clock_(std::move(clock)) {
  pool_.reserve(16);
}

void Logger::Log(Severity severity, std::initializer_list<LogField> fields,
                 std::source_location loc) noexcept {
  const LogField level{"level", LogValue::Level(severity)};
  Emit(&level, {fields.begin(), fields.size()}, loc);
}

void Logger::LogRecord(std::initializer_list<LogField> fields, std::source_location loc) noexcept {
  Emit(nullptr, {fields.begin(), fields.size()}, loc);
}

void Logger::Emit(const LogField* level, std::span<const LogField> fields,
                  const std::source_location& loc) noexcept {
  // `level` leads the record, so when present it is the first severity value.
  const LogValue* severity = level != nullptr ? &level->value : nullptr;
  for (size_t i = 0; severity == nullptr && i < fields.size(); ++i) {
    if (fields[i].value.kind() == LogValue::Kind::kSeverity) severity = &fields[i].value;
  }
  if (severity != nullptr && (static_cast<unsigned>(severity->severity()) & filter_bits_) == 0) {
    return;
  }
  try {
    std::string line = AcquireBuffer();
    if (level != nullptr) {
      AppendField(*level, &line);
      line.push_back(' ');
    }
    line.append("ts=");
    AppendLogTimestamp(clock_(), &line);
    line.append(" caller=");
    AppendCaller(loc, &line);
    for (const LogField& field : fields) {
      line.push_back(' ');
      AppendField(field, &line);
    }
    line.push_back('\n');
    Write(line);
    ReleaseBuffer(std::move(line));
  } catch (...) {
    // Out of memory or a failing clock: the record is dropped, the caller goes on.
  }
}

std::string Logger::AcquireBuffer() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!pool_.empty()) {
      std::string buffer = std::move(pool_.back());
      pool_.pop_back();
      return buffer;
    }
  }
  std::string buffer;
  buffer.reserve(kInitialCapacity);
  return buffer;
}

void Logger::ReleaseBuffer(std::string buffer) {
  if (buffer.capacity() > kMaxPooledCapacity) return;
  buffer.clear();
  std::lock_guard<std::mutex> lock(pool_mu_);
  pool_.push_back(std::move(buffer));
}

void Logger::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(write_mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the record is lost; logging never fails its caller
    }
    if (n == 0) return;  // no progress possible
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace platform
