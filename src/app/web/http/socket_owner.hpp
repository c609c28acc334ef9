// Which local user holds the client's end of a TCP connection made on this machine, read from the
// kernel's socket table: over netlink (sock_diag), or from /proc/net/tcp{,6} where netlink cannot
// answer. TCP carries no credentials, so this is the only way to tell one local user from another.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace kivo::web {

struct SocketOwner {
  enum class Kind {
    Found,       // uid holds the socket
    Orphaned,    // the socket exists but no process holds it any more (closed, timing out)
    NotFound,    // no such socket on this machine
    Unavailable  // the table could not be read
  };
  Kind kind = Kind::Unavailable;
  uid_t uid = 0;
};

// The owner of the socket whose local end is `client` and whose remote end is `server`: the
// client's socket as the kernel sees it. IPv4-mapped IPv6 addresses are taken as IPv4.
SocketOwner socketOwner(const boost::asio::ip::tcp::endpoint& client,
                        const boost::asio::ip::tcp::endpoint& server);

// The two ways of reading the table, one after the other in socketOwner; apart for the tests.
SocketOwner socketOwnerByNetlink(const boost::asio::ip::tcp::endpoint& client,
                                 const boost::asio::ip::tcp::endpoint& server);
SocketOwner socketOwnerByProcTable(const boost::asio::ip::tcp::endpoint& client,
                                   const boost::asio::ip::tcp::endpoint& server);

// An IPv4-mapped IPv6 address as IPv4; any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// The user id of a user name (or of a decimal id), or nothing when there is no such user.
std::optional<uid_t> userId(const std::string& name);
// The user's name, or the id in decimal when it has none.
std::string userName(uid_t uid);

}  // namespace kivo::web
