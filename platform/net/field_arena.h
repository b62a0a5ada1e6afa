// FieldArena: the memory of one message's header fields (or one request's and its answer's),
// reused from message to message on the same connection, and FieldAllocator, the allocator that
// hands it to Beast.
//
// Beast keeps every field of a head, and a request's target, in a node of its own. With the
// standard allocator that is a malloc and a free per field and message, on every request. Here
// the nodes are laid out one after the other in a block the connection keeps; nothing is given
// back one by one, and all of it is taken back at once (Reset) when the messages are gone. A
// head larger than the block takes the rest from the heap, given back at the same moment, so
// what a message holds is bounded by its parser's header limit (or by what its maker sets).
//
// A FieldAllocator made without an arena is the heap's, given back field by field: messages
// made outside a connection (tests, a server's own refusals) use it.
//
// Ownership and thread-safety: a connection owns its arena; the messages and parsers built on
// it must be destroyed before Reset and before the arena. Used by one thread at a time.

#ifndef SCOPEGATE_PLATFORM_NET_FIELD_ARENA_H_
#define SCOPEGATE_PLATFORM_NET_FIELD_ARENA_H_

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
  // A request's usual fields, or Prometheus's answer's handful, fit.
  alignas(std::max_align_t) char block_[2048];
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<std::max_align_t[]>> overflow_;
};

template <typename T>
class FieldAllocator {
 public:
  using value_type = T;

  FieldAllocator() = default;  // the heap's
  explicit FieldAllocator(FieldArena* arena) : arena_(arena) {}
  template <typename U>
  FieldAllocator(const FieldAllocator<U>& other) : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
    // An arena's memory is taken back with its Reset.
  }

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
  FieldArena* arena_ = nullptr;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_NET_FIELD_ARENA_H_
