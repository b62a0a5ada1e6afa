#include "platform/concurrency/cache.h"

#include <cstring>

#include "platform/text/word.h"

namespace platform {

namespace {

uint32_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

// FNV-1a's xor-then-multiply, taken a word of 8 bytes at a time instead of a byte: the keys
// hashed (query texts, token digests) are tens of bytes long and hashed on every request. The
// length seeds the state, so the last word may be read overlapping the one before it (and a
// text under 8 bytes read from its ends); a shift after each multiply carries the high bits
// back down, which the multiply alone never does, and a final mix spreads the whole state
// over the low bits that choose a shard.
uint32_t Fnv1a32(std::string_view data) {
  constexpr uint64_t kPrime = 0x100000001b3u;
  const auto step = [](uint64_t h, uint64_t word) {
    h = (h ^ word) * kPrime;
    return h ^ (h >> 29);
  };
  uint64_t h = 0xcbf29ce484222325u ^ data.size();
  const char* p = data.data();
  size_t n = data.size();
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) h = step(h, LoadWord(p));
    h = step(h, LoadWord(p + n - 8));
  } else if (n >= 4) {
    h = step(h, Load32(p) | uint64_t{Load32(p + n - 4)} << 32);
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    h = step(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

}  // namespace platform
