/*
 * Runs tables of inputs and exact expected results through three path functions, one call per row.
 * The two cleaners differ on empty input, final slashes and a leading "..".
 */
#include "platform/http/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each expected result starts with "/", even for "" or "api/v1". A final "/" or "/." leaves one
// slash, but a final ".." leaves none: "/a/b/.." becomes "/a".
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

// A relative path keeps ".." once nothing is left to remove, so "a/../.." gives "..", while a
// rooted path stops at "/".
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

// The joined text is cleaned as a whole, so a final slash goes too.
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

}  // namespace
}  // namespace platform
