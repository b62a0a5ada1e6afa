/*
 * Reads one Authorization value in stages, returning early at the first mismatch, so the result
 * tells another scheme from malformed Basic credentials and from a usable ID and secret.
 */
#include "cmd/scopegate/basic_auth.h"

#include "platform/codec/base64.h"
#include "platform/text/ascii.h"

namespace scopegate {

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
  // A bare "Basic" also ends here: both sizes are 0, giving sent without a credential.
  if (encoded.size() == rest.size()) return read;  // no blank between scheme and credentials
  std::optional<std::string> decoded = platform::DecodeBase64(encoded);
  if (!decoded) return read;
  const size_t colon = decoded->find(':');
  // "abc:x:y" yields ID "abc" and secret "x:y"; ":x" and "abc:" yield no credential.
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return read;
  read.credential = ApplicationCredential{decoded->substr(0, colon), decoded->substr(colon + 1)};
  return read;
}

}  // namespace scopegate
