// Which local users may talk to the server. The server acts with its user's rights (it reads,
// replaces and deletes that user's files), so a connection from another account on the same
// machine is refused before its request is read, unless that account was named on purpose.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace kivo::web {

class PeerUsers {
 public:
  // allowed: the users admitted, the server's own among them.
  explicit PeerUsers(std::vector<uid_t> allowed);

  // Whether the client of this connection may be served: a client on another machine (the
  // request policy deals with those), or a local one whose socket an allowed user holds. A refusal
  // is logged once per user.
  // client and server: the connection's two ends as the server sees them.
  bool admits(const boost::asio::ip::tcp::endpoint& client,
              const boost::asio::ip::tcp::endpoint& server) const;

  // The server's own user and the named ones.
  const std::vector<uid_t>& allowed() const { return allowed_; }

 private:
  bool allowedUser(uid_t uid) const;
  void tellRefusal(long long key, const std::string& text) const;

  std::vector<uid_t> allowed_;
  mutable std::mutex mu_;             // guards told_
  mutable std::set<long long> told_;  // users (or -1: unknown) already named in a refusal line
};

// Whether a connection between these addresses is made on this machine: the client is on a
// loopback address or on the very address it connected to.
bool localConnection(const boost::asio::ip::address& client, const boost::asio::ip::address& server);

}  // namespace kivo::web
