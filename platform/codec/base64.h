// DecodeBase64: the standard base64 alphabet (RFC 4648 section 4), padded.
//
// Strict, so that one text stands for one byte string: whole groups of four
// characters, "=" only as the last one or two characters of the last group, no
// blanks or line breaks, and no bits left over in a group that "=" shortens.
//
// A pure function; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_CODEC_BASE64_H_
#define SCOPEGATE_PLATFORM_CODEC_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The bytes `text` encodes; nothing when it is not strict padded base64 (the empty
// text included).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CODEC_BASE64_H_
