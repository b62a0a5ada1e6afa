#include "platform/codec/base64.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DecodeBase64, StrictPaddedStandardAlphabet) {
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"YWxpY2U6czNjcmV0", "alice:s3cret"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"", std::nullopt},
      {"YQ", std::nullopt},     // unpadded
      {"YR==", std::nullopt},   // bits left over in the shortened group
      {"YWI9=", std::nullopt},  // not a group of four
      {"Y===", std::nullopt},
      {"=YQ=", std::nullopt},      // "=" before the end
      {"YQ==YQ==", std::nullopt},  // padding inside
      {"YW J", std::nullopt},
      {"YW-_", std::nullopt},  // the URL alphabet is another encoding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace platform
