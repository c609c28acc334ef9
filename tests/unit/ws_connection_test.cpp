// A client that never reads: its queue of replies is dropped once it costs more memory than the
// bound allows, counted in real memory rather than in frame bytes alone.
#include <malloc.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/util/unique_fd.hpp"
#include "app/web/ws/connection.hpp"

namespace kivo::web {
namespace {

TEST(WsConnection, AQueueThatIsNeverReadStaysWithinItsMemoryBound) {
  const Frame dot = std::make_shared<const std::string>("\x81\x01.");
  const Frame event =
      std::make_shared<const std::string>(R"({"kind":"COMPRESS_START","payload":{"id":"7"},"seq":1})");
  struct Case {
    std::string name;
    std::function<Frame()> next;
    Channel channel = Channel::Original;  // Batched: queued as events, to be joined into arrays
  };
  const std::vector<Case> cases{
      {"one shared three-byte reply", [&] { return dot; }},
      {"empty pongs of their own", [] { return std::make_shared<const std::string>("\x8a\x00", 2); }},
      {"largest pongs of their own",
       [] { return std::make_shared<const std::string>("\x8a\x7d" + std::string(125, 'p')); }},
      {"events of the batched channel", [&] { return event; }, Channel::Batched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::malloc_trim(0);
    const size_t before = ::mallinfo2().uordblks;
    // A socket whose other end never reads: what it takes first, the rest waits in the queue.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    util::UniqueFd ours(ends[0]), unread(ends[1]);
    auto connection = std::make_shared<WsConnection>("127.0.0.1:1", ours.get(), c.channel);
    size_t queued = 0;
    while (!connection->overflowed()) {
      if (c.channel == Channel::Batched) connection->sendEvent(c.next());
      else connection->send(c.next());
      ++queued;
    }
    const size_t used = ::mallinfo2().uordblks - before;  // 0 where a sanitizer keeps the heap
    EXPECT_LE(used, kMaxUnsentBytes);
    EXPECT_GT(queued, 10000u);
    EXPECT_TRUE(connection->hasUnsent());
    connection->close();  // the writer thread leaves the socket alone from here on
  }
}

}  // namespace
}  // namespace kivo::web
