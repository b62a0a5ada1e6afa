// Gzip: `text` compressed as one gzip member, for stand-ins that answer as Prometheus does
// to a caller that takes gzip. Fails the calling test when zlib refuses.

#ifndef SCOPEGATE_TESTS_SUPPORT_GZIP_H_
#define SCOPEGATE_TESTS_SUPPORT_GZIP_H_

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace platform::testing {

inline std::string Gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace platform::testing

#endif  // SCOPEGATE_TESTS_SUPPORT_GZIP_H_
