#include <string>

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/net/field_arena.h"

namespace platform {
namespace {

namespace http = boost::beast::http;

// A message whose fields live in an arena, as the server and the pooled client keep them.
using HttpResponse = http::response<http::string_body, http::basic_fields<FieldAllocator<char>>>;

HttpResponse InArena(FieldArena& arena) {
  return HttpResponse(std::piecewise_construct, std::make_tuple(),
                      std::make_tuple(FieldAllocator<char>(&arena)));
}

// More fields than the block holds: the rest comes from the heap, and every field reads back
// until the arena is reset; after the reset the arena serves the next message from its start.
TEST(FieldArenaTest, HoldsFieldsPastItsBlockUntilReset) {
  FieldArena arena;
  void* first = nullptr;
  for (int round = 0; round < 2; ++round) {
    {
      HttpResponse res = InArena(arena);
      for (int i = 0; i < 100; ++i) {
        res.set("X-Field-" + std::to_string(i), std::string(40, static_cast<char>('a' + i % 26)));
      }
      res.set(http::field::content_length, "7");
      res.set(http::field::content_length, "8");  // replaced: the old node stays until Reset
      for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(res["X-Field-" + std::to_string(i)],
                  std::string(40, static_cast<char>('a' + i % 26)));
      }
      EXPECT_EQ(res[http::field::content_length], "8");
    }
    arena.Reset();
    void* start = arena.Allocate(1, 1);
    if (round == 0) first = start;
    EXPECT_EQ(start, first) << "the reset arena did not start over";
    arena.Reset();
  }
}

// An answer made on the heap (the server's own 500) and assigned to one in the arena is copied
// into the arena: it stays whole once the heap one is gone.
TEST(FieldArenaTest, AssignedHeapMessageIsCopiedIn) {
  FieldArena arena;
  HttpResponse res = InArena(arena);
  res.set(http::field::content_type, "application/json");
  {
    HttpResponse heap{http::status::internal_server_error, 11};
    heap.set(http::field::server, "scopegate");
    res = std::move(heap);
  }
  EXPECT_EQ(res.result(), http::status::internal_server_error);
  EXPECT_EQ(res[http::field::server], "scopegate");
  EXPECT_EQ(res.count(http::field::content_type), 0u);
  EXPECT_EQ(res.get_allocator().arena(), &arena);
}

}  // namespace
}  // namespace platform
