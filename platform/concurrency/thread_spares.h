// ThreadSpares: objects kept by each thread for its next use of them, instead of being made
// and destroyed each time (the memory of something made once per request, reused rather than
// allocated and freed for every request).
//
//   T t = ThreadSpares<T, 16>::Take();   // a kept one, or T() when the thread keeps none
//   ... use t ...
//   ThreadSpares<T, 16>::Keep(std::move(t));  // kept when there is room, else destroyed
//
// Take hands out a kept object as it was kept: cleaning it (so that it reads as a new one)
// is the caller's, before Keep. A thread keeps at most N; its kept objects are destroyed
// when the thread ends, and a Keep that comes after (from a destructor run late in the
// thread's exit) destroys its object at once, as does a Take that comes after make a new one.
// Objects of one T and N are kept together; `Tag` keeps another set apart.
//
// Thread-safety: each thread has its own; nothing is shared, nothing is locked.

#ifndef SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_SPARES_H_
#define SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_SPARES_H_

#include <cstddef>
#include <utility>

namespace platform {

template <typename T, std::size_t N, typename Tag = void>
class ThreadSpares {
 public:
  static T Take() {
    Store* s = Mine();
    if (s == nullptr || s->count == 0) return T();
    return std::move(s->kept[--s->count]);
  }

  static void Keep(T object) {
    Store* s = Mine();
    if (s == nullptr || s->count == N) return;  // destroyed here
    s->kept[s->count++] = std::move(object);
  }

  // How many the calling thread keeps now (for tests).
  static std::size_t kept() {
    Store* s = Mine();
    return s == nullptr ? 0 : s->count;
  }

 private:
  struct Store {
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { gone = true; }

    T kept[N] = {};
    std::size_t count = 0;
  };

  static Store* Mine() {
    if (gone) return nullptr;
    thread_local Store store;
    return &store;
  }

  static inline thread_local bool gone = false;
};

}  // namespace platform

#endif  // SCOPEGATE_PLATFORM_CONCURRENCY_THREAD_SPARES_H_
