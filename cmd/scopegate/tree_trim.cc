#include "cmd/scopegate/tree_trim.h"

#include <malloc.h>

namespace scopegate {

TreeTrim::~TreeTrim() {
  // Every arena, not only this thread's: a caller's tree is freed where it
  // was made, but what the request made beside it may be anywhere.
  if (largest_ >= kTrimAfterTreeBytes) ::malloc_trim(0);
}

}  // namespace scopegate
