// FieldArena: the memory of one upstream answer's header fields, reused from answer to answer
// on the same pooled connection, and FieldAllocator, the allocator that hands it to Beast.
//
// Beast keeps every field of a parsed head in a node of its own. With the standard allocator
// that is a malloc and a free per field and answer, on every forwarded query. Here the nodes
// are laid out one after the other in a block the connection keeps; nothing is given back one
// by one, and all of it is taken back at once (Reset) before the next answer's parser is made.
// A head larger than the block takes the rest from the heap, given back at the same moment, so
// what an answer holds is bounded by the parser's header limit.
//
// Ownership and thread-safety: a connection owns its arena; the parser built on it must be
// destroyed before Reset and before the arena. Used by one thread at a time.

#ifndef SCOPEGATE_PLATFORM_CLIENT_FIELD_ARENA_H_
#define SCOPEGATE_PLATFORM_CLIENT_FIELD_ARENA_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  // `n` bytes aligned to `align` (at most alignof(std::max_align_t)), valid until Reset.
  void* Allocate(std::size_t n, std::size_t align) {
    const std::size_t start = (used_ + align - 1) & ~(align - 1);
    if (start + n <= sizeof block_) {
      used_ = start + n;
      return block_ + start;
    }
    const std::size_t units = (n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    overflow_.push_back(std::make_unique<std::max_align_t[]>(units));
    return overflow_.back().get();
  }

  // Takes back everything handed out.
  void Reset() {
    used_ = 0;
    overflow_.clear();
  }

 private:
  // Prometheus's answers have a handful of short fields: they fit.
  alignas(std::max_align_t) char block_[2048];
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<std::max_align_t[]>> overflow_;
};

template <typename T>
class FieldAllocator {
 public:
  using value_type = T;

  explicit FieldAllocator(FieldArena* arena) : arena_(arena) {}
  template <typename U>
  FieldAllocator(const FieldAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T*, std::size_t) {}  // taken back with the arena's Reset

  FieldArena* arena() const { return arena_; }

  template <typename U>
  bool operator==(const FieldAllocator<U>& other) const {
    return arena_ == other.arena();
  }
  template <typename U>
  bool operator!=(const FieldAllocator<U>& other) const {
    return arena_ != other.arena();
  }

 private:
  FieldArena* arena_;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CLIENT_FIELD_ARENA_H_
