/*
 * Computes the hash whose low four bits pick a key's ExpiringCache shard.
 */
#include "platform/concurrency/cache.h"

namespace platform {

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace platform
