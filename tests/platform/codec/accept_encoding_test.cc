/*
 * Checks which header values let gzip be used, by running AcceptsGzip over a table. Either gzip,
 * x-gzip or "*" with a weight above zero is enough, but a weight given to gzip by name beats the
 * star.
 */
#include "platform/codec/accept_encoding.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(AcceptsGzip, ReadsTheListWithItsWeights) {
  const struct {
    const char* header;
    bool accepts;
  } cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, gzip;q=0.5", true},
      {"br;q=1.0, gzip ; q=0.001", true},
      {"*", true},
      {"identity, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*, gzip;q=0", false},  // gzip refused by name, whatever "*" says
      {"*;q=0", false},
      {"gzips", false},
      {"gzip;q=2", false},  // not a weight: the list is not read
      {"gzip;level=9", false},
  };
  for (const auto& c : cases) {
    // Quotes around the header make an empty one visible.
    EXPECT_EQ(AcceptsGzip(c.header), c.accepts) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace platform
