// A client that never reads: its queue of replies is dropped once it costs more memory than the
// bound allows, counted in real memory rather than in frame bytes alone.
#include <malloc.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/web/ws/connection.hpp"

namespace kivo::web {
namespace {

TEST(WsConnection, AQueueThatIsNeverReadStaysWithinItsMemoryBound) {
  const Frame dot = std::make_shared<const std::string>("\x81\x01.");
  struct Case {
    std::string name;
    std::function<Frame()> next;
  };
  const std::vector<Case> cases{
      {"one shared three-byte reply", [&] { return dot; }},
      {"empty pongs of their own", [] { return std::make_shared<const std::string>("\x8a\x00", 2); }},
      {"largest pongs of their own",
       [] { return std::make_shared<const std::string>("\x8a\x7d" + std::string(125, 'p')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::malloc_trim(0);
    const size_t before = ::mallinfo2().uordblks;
    WsConnection connection("127.0.0.1:1");
    size_t queued = 0;
    while (!connection.overflowed()) {
      connection.send(c.next());
      ++queued;
    }
    const size_t used = ::mallinfo2().uordblks - before;  // 0 where a sanitizer keeps the heap
    EXPECT_LE(used, kMaxUnsentBytes);
    EXPECT_GT(queued, 10000u);
    EXPECT_TRUE(connection.hasUnsent());
  }
}

}  // namespace
}  // namespace kivo::web
