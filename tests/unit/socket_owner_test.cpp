// The owner of a client's socket, read both ways from the kernel's table, for real loopback
// connections made here: both ways agree, and a socket no process holds any more has no owner.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/web/http/peer_users.hpp"
#include "app/web/http/socket_owner.hpp"

namespace kivo::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Connected {
  tcp::socket client, server;
};

Connected connectOn(asio::io_context& io, const std::string& host) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(host), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  return {std::move(client), std::move(server)};
}

using Lookup = SocketOwner (*)(const tcp::endpoint&, const tcp::endpoint&);

TEST(SocketOwner, BothTablesNameTheUserOfALoopbackClient) {
  asio::io_context io;
  const std::pair<const char*, Lookup> ways[] = {
      {"netlink", socketOwnerByNetlink}, {"/proc/net", socketOwnerByProcTable}, {"either", socketOwner}};
  for (const char* host : {"127.0.0.1", "::1"}) {
    Connected c = connectOn(io, host);
    for (const auto& [name, lookup] : ways) {
      SCOPED_TRACE(std::string(host) + " by " + name);
      // As the server sees the connection: the client's end is its remote endpoint.
      SocketOwner owner = lookup(c.server.remote_endpoint(), c.server.local_endpoint());
      EXPECT_EQ(owner.kind, SocketOwner::Kind::Found);
      EXPECT_EQ(owner.uid, ::geteuid());
      // The server's own end is not the client's socket: the lookup is by direction.
      tcp::endpoint nowhere(c.server.remote_endpoint().address(), 1);
      EXPECT_EQ(lookup(nowhere, c.server.local_endpoint()).kind, SocketOwner::Kind::NotFound);
    }
  }
}

// A client that sends and closes at once leaves a socket that the kernel reports as user 0; that
// must not pass for root.
TEST(SocketOwner, AClosedClientHasNoOwner) {
  asio::io_context io;
  Connected c = connectOn(io, "127.0.0.1");
  const tcp::endpoint from = c.server.remote_endpoint(), to = c.server.local_endpoint();
  c.client.close();
  for (Lookup lookup : {socketOwnerByNetlink, socketOwnerByProcTable}) {
    SocketOwner owner = lookup(from, to);
    EXPECT_NE(owner.kind, SocketOwner::Kind::Found) << owner.uid;
  }
}

TEST(SocketOwner, MappedAddressesAndLocalConnections) {
  auto a = [](const char* text) { return asio::ip::make_address(text); };
  EXPECT_EQ(unmapped(a("::ffff:127.0.0.1")), a("127.0.0.1"));
  EXPECT_EQ(unmapped(a("::1")), a("::1"));
  struct Case {
    const char *client, *server;
    bool local;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.3.2.1", "0.0.0.0", true},
      {"::1", "::1", true},
      {"::ffff:127.0.0.1", "::", true},
      {"192.168.1.5", "192.168.1.5", true},  // this machine, through its own address
      {"192.168.1.9", "192.168.1.5", false},
      {"::ffff:10.0.0.2", "::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(localConnection(a(c.client), a(c.server)), c.local) << c.client << " -> " << c.server;
}

TEST(SocketOwner, UserNamesAndIds) {
  EXPECT_EQ(userId("root"), 0u);
  EXPECT_EQ(userId("4242"), 4242u);
  EXPECT_EQ(userId("no-such-user-here"), std::nullopt);
  EXPECT_EQ(userId(""), std::nullopt);
  EXPECT_EQ(userName(0), "root");
  EXPECT_EQ(userName(4242424), "4242424");
}

}  // namespace
}  // namespace kivo::web
