#include "cmd/scopegate/basic_auth.h"

#include <cstdint>

#include "platform/text/ascii.h"

namespace scopegate {

namespace {

// The value of a base64 digit (standard alphabet), or -1.
int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes padded base64: whole groups of four, "=" only as the last one or two characters
// of the last group, and no bits left over in a group that "=" shortens.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < digits) {
        v = DigitValue(text[i + k]);
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Bits of a shortened group that no byte takes must be zero: one text per byte string.
    if (digits == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (digits == 3 && (group & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (digits > 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (digits > 3) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace

BasicAuthorization ReadBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "Basic";
  BasicAuthorization read;
  if (value.size() < kScheme.size() ||
      !platform::EqualsIgnoreAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
    return read;
  }
  std::string_view rest = value.substr(kScheme.size());
  // "Basic" must be the whole scheme: "Basically" is another one.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return read;
  read.sent = true;
  const std::string_view encoded = platform::TrimBlanks(rest);
  if (encoded.size() == rest.size()) return read;  // no blank between scheme and credentials
  std::optional<std::string> decoded = DecodeBase64(encoded);
  if (!decoded) return read;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return read;
  read.credential = ApplicationCredential{decoded->substr(0, colon), decoded->substr(colon + 1)};
  return read;
}

}  // namespace scopegate
