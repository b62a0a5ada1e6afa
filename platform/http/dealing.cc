#include "platform/http/dealing.h"

namespace platform {

long DealingFill(long open) {
  long root = 0;
  while (root * root < open) ++root;  // ceil(sqrt(open)); open is a few thousand at most
  return root > kMinFill ? root : kMinFill;
}

size_t DealTo(std::span<const long> open, std::span<const bool> busy) {
  long total = 1;  // the connection being dealt
  for (long n : open) total += n;
  const long fill = DealingFill(total);
  size_t fewest = 0;
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i] < kMinFill || (open[i] < fill && !busy[i])) return i;
    if (open[i] < open[fewest]) fewest = i;
  }
  return fewest;
}

}  // namespace platform
