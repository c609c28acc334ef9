/*
 * Decides whether a connection may be served: a remote client passes, while a local one passes
 * only if the user holding its socket is found and is on the fixed list.
 */
#include "app/web/http/peer_users.hpp"

#include <algorithm>

#include "app/util/log.hpp"
#include "app/web/http/context.hpp"
#include "app/web/http/socket_owner.hpp"

namespace kivo::web {

PeerUsers::PeerUsers(std::vector<uid_t> allowed) : allowed_(std::move(allowed)) {}

bool localConnection(const boost::asio::ip::address& client, const boost::asio::ip::address& server) {
  auto c = unmapped(client), s = unmapped(server);
  return c.is_loopback() || c == s;
}

bool PeerUsers::allowedUser(uid_t uid) const {
  return std::find(allowed_.begin(), allowed_.end(), uid) != allowed_.end();
}

void PeerUsers::tellRefusal(long long key, const std::string& text) const {
  {
    // Connection threads share told_; the lock ends before the log call, so none waits on
    // another's logging.
    std::lock_guard lock(mu_);
    if (!told_.insert(key).second) return;
  }
  log::warn("[http] {}", text);
}

bool PeerUsers::admits(const boost::asio::ip::tcp::endpoint& client,
                       const boost::asio::ip::tcp::endpoint& server) const {
  if (!localConnection(client.address(), server.address())) return true;
  SocketOwner owner = socketOwner(client, server);
  if (owner.kind == SocketOwner::Kind::Found && allowedUser(owner.uid)) return true;
  // Clients whose owner is not found share the key -1, so only the first of them is logged.
  if (owner.kind == SocketOwner::Kind::Found)
    tellRefusal(owner.uid,
                fmt::format("refused connections from user {} (uid {}): not admitted by -allowUser",
                            userName(owner.uid), owner.uid));
  else
    tellRefusal(
        -1, fmt::format("refused a connection from {}: its user could not be found", endpointText(client)));
  return false;
}

}  // namespace kivo::web
