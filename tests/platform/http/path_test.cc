#include "platform/http/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PercentDecodePath, ResolvesEscapesAndRejectsBrokenOnes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/v1/query", "/api/v1/query"},
      {"/api/v1/%71uery", "/api/v1/query"},
      {"/a%2Fb%2fc", "/a/b/c"},  // an escaped "/" becomes a separator
      {"/a+b%20c", "/a+b c"},    // "+" is not a space in a path
      {"/%C3%A9", "/\xC3\xA9"},  // bytes, not characters
      {"/%00x", std::string("/\0x", 3)},
      {"", ""},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecodePath(c.raw), c.want) << c.raw;
  }
}

TEST(CleanRequestPath, KeepsAFinalSlash) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/api//v1/query_range", "/api/v1/query_range"},
      {"//api/v1/./query", "/api/v1/query"},
      {"/api/v1/query/", "/api/v1/query/"},
      {"/api/v1/query//", "/api/v1/query/"},
      {"api/v1", "/api/v1"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a/"},
      {"/a/./", "/a/"},
      {"/../../a", "/a"},
      {"/a/../..", "/"},
      {"/a/../../", "/"},
      {"/..a/b..", "/..a/b.."},
      {"/API/V1/Query", "/API/V1/Query"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanRequestPath(c.in), c.want) << c.in;
  }
}

TEST(CleanPath, FileStyle) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/a/b/", "/a/b"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"../../a/..", "../.."},
      {"../a/../b", "../b"},
      {"./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(JoinPath, JoinsPrefixAndPath) {
  struct Case {
    std::string_view a, b, want;
  } cases[] = {
      {"", "/api/v1/query", "/api/v1/query"},
      {"/prom", "/api/v1/query", "/prom/api/v1/query"},
      {"/prom/", "/api/v1/query/", "/prom/api/v1/query"},
      {"/prom", "/../../etc", "/etc"},
      {"/prom", "", "/prom"},
      {"", "", ""},
      {"a", "b", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(EscapePath, EscapesWhatAPathCannotHold) {
  EXPECT_EQ(EscapePath("/api/v1/query"), "/api/v1/query");
  EXPECT_EQ(EscapePath("/a b?c#d%e"), "/a%20b%3Fc%23d%25e");
  EXPECT_EQ(EscapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
  EXPECT_EQ(EscapePath("/\xC3\xA9"), "/%C3%A9");
}

}  // namespace
}  // namespace platform
