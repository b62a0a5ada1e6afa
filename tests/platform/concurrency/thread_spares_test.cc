#include "platform/concurrency/thread_spares.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct OwnTag;  // a set of its own, untouched by other tests

// What is kept comes back as it was kept, the last kept first; once the thread keeps none,
// Take makes new ones. A thread keeps at most N: what comes beyond is destroyed.
TEST(ThreadSpares, KeepsUpToItsBoundAndHandsBackWhatItKept) {
  using Spares = ThreadSpares<std::unique_ptr<int>, 3, OwnTag>;
  EXPECT_EQ(Spares::Take(), nullptr);
  std::vector<int*> kept;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_unique<int>(i);
    if (i < 3) kept.push_back(p.get());
    Spares::Keep(std::move(p));
  }
  EXPECT_EQ(Spares::kept(), 3u);
  for (int i = 2; i >= 0; --i) {
    std::unique_ptr<int> p = Spares::Take();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p.get(), kept[i]);
    EXPECT_EQ(*p, i);
  }
  EXPECT_EQ(Spares::Take(), nullptr);
  EXPECT_EQ(Spares::kept(), 0u);
}

// A string kept keeps its memory; another thread sees none of this thread's.
TEST(ThreadSpares, EachThreadKeepsItsOwn) {
  using Spares = ThreadSpares<std::string, 2, OwnTag>;
  std::string s(1000, 'x');
  const char* memory = s.data();
  s.clear();
  Spares::Keep(std::move(s));
  size_t elsewhere = 99;
  std::string taken_elsewhere = "unset";
  std::thread other([&] {
    elsewhere = Spares::kept();
    taken_elsewhere = Spares::Take();
  });
  other.join();
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_EQ(taken_elsewhere, "");
  std::string back = Spares::Take();
  EXPECT_EQ(back.data(), memory);
  EXPECT_GE(back.capacity(), 1000u);
}

}  // namespace
}  // namespace platform
