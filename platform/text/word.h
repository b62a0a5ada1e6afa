// Words: eight bytes of text read at any alignment as one 64-bit word, for scans that look at
// eight bytes at a time (hashing, checking and decoding text a word at a time). The word's
// low byte is the first byte in memory (these scans are written for little-endian hosts, as
// x86-64 is), and kByteOnes and kByteHighs are the usual masks for testing all its bytes at
// once.
// Pure functions; safe from any thread.

#ifndef SCOPEGATE_PLATFORM_TEXT_WORD_H_
#define SCOPEGATE_PLATFORM_TEXT_WORD_H_

#include <cstdint>
#include <cstring>

namespace platform {

// 0x01 in every byte, and 0x80 in every byte.
inline constexpr uint64_t kByteOnes = 0x0101010101010101u;
inline constexpr uint64_t kByteHighs = 0x8080808080808080u;

// The eight bytes at `p`. REQUIRES: eight bytes readable there.
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_TEXT_WORD_H_
