#include "app/web/http/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/util/unique_fd.hpp"

namespace kivo::web {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// The address's bytes in network order, as the kernel's tables keep them.
std::array<std::uint32_t, 4> addressWords(const address& a) {
  std::array<std::uint32_t, 4> words{};
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  return words;
}

struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 body;
};

// One socket looked up by its four addresses and ports (no dump of the table: the kernel finds it
// in its hash).
DiagRequest lookupRequest(const tcp::endpoint& client, const tcp::endpoint& server) {
  DiagRequest request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.head.nlmsg_seq = 1;
  request.body.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(client.port());
  id.idiag_dport = htons(server.port());
  auto src = addressWords(client.address()), dst = addressWords(server.address());
  std::memcpy(id.idiag_src, src.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, dst.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

// A socket no process holds has no inode: its last descriptor was closed, or it is timing out
// (the kernel then reports user 0 for it, which must not pass for root).
SocketOwner ownerOf(uid_t uid, unsigned long inode) {
  if (inode == 0) return {SocketOwner::Kind::Orphaned, 0};
  return {SocketOwner::Kind::Found, uid};
}

// What an answer to one look-up holds that the check reads: the message header, then either the
// socket's record or the error. Whatever the kernel appends (attributes) is left unread.
struct DiagAnswer {
  nlmsghdr head;
  union {
    inet_diag_msg socket;
    nlmsgerr error;
  };
};
// The record and the error follow the header as the kernel lays them out.
static_assert(offsetof(DiagAnswer, socket) == NLMSG_HDRLEN && offsetof(DiagAnswer, error) == NLMSG_HDRLEN);

// size: the whole answer's length (recv with MSG_TRUNC), of which at most sizeof answer arrived.
SocketOwner readDiagAnswer(const DiagAnswer& answer, ssize_t size, const inet_diag_sockid& asked) {
  const size_t length = size < 0 ? 0 : static_cast<size_t>(size);
  if (length < sizeof(nlmsghdr) || answer.head.nlmsg_len > length) return {};
  if (answer.head.nlmsg_type == NLMSG_ERROR) {
    if (answer.head.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    return -answer.error.error == ENOENT ? SocketOwner{SocketOwner::Kind::NotFound, 0} : SocketOwner{};
  }
  if (answer.head.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      answer.head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {};
  // The record names the socket it describes: it must be the one asked about (its addresses may be
  // in IPv6 form when an IPv6 socket made an IPv4 connection, its ports never differ).
  const inet_diag_msg& found = answer.socket;
  if (found.id.idiag_sport != asked.idiag_sport || found.id.idiag_dport != asked.idiag_dport) return {};
  return ownerOf(found.idiag_uid, found.idiag_inode);
}

// "0100007F:1F90": the table's form of an address (each 32-bit word as the machine reads it) and
// port.
std::string tableEndpoint(const tcp::endpoint& e) {
  std::string text;
  const size_t words = e.address().is_v4() ? 1 : 4;
  auto all = addressWords(e.address());
  for (size_t i = 0; i < words; ++i) text += fmt::format("{:08X}", all[i]);
  return text + fmt::format(":{:04X}", e.port());
}

// Netlink sockets kept open between look-ups: opening and closing one for every connection cost
// more than the look-up itself. A socket goes back only after its answer was read, so it holds
// nothing when the next look-up takes it. The slots are taken and filled without a lock: a
// connection never waits for another one's look-up.
class DiagSockets {
 public:
  DiagSockets() {
    for (auto& slot : idle_) slot.store(-1, std::memory_order_relaxed);
  }
  util::UniqueFd take() {
    for (auto& slot : idle_)
      if (slot.load(std::memory_order_relaxed) >= 0)
        if (int fd = slot.exchange(-1, std::memory_order_acquire); fd >= 0) return util::UniqueFd(fd);
    return util::UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  }
  void give(util::UniqueFd fd) {
    for (auto& slot : idle_) {
      int empty = -1;
      if (slot.compare_exchange_strong(empty, fd.get(), std::memory_order_release,
                                       std::memory_order_relaxed)) {
        fd.release();  // the slot holds it now
        return;
      }
    }
  }  // every slot full: this one closes

 private:
  static constexpr size_t kKept = 8;
  // Descriptors, or -1 for an empty slot. Nothing closes them at exit: connection threads may
  // still be looking up, and the process's end closes them anyway.
  std::array<std::atomic<int>, kKept> idle_;
};

DiagSockets& diagSockets() {
  static DiagSockets sockets;
  return sockets;
}

}  // namespace

address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

SocketOwner socketOwnerByNetlink(const tcp::endpoint& client, const tcp::endpoint& server) {
  util::UniqueFd fd = diagSockets().take();
  if (!fd) return {};
  const DiagRequest request = lookupRequest(client, server);
  // Without an address a netlink message goes to the kernel, which answers it before send returns.
  if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return {};
  DiagAnswer answer;
  ssize_t size;
  do size = ::recv(fd.get(), &answer, sizeof answer, MSG_TRUNC);  // the rest of the answer is dropped
  while (size < 0 && errno == EINTR);
  if (size < 0) return {};
  diagSockets().give(std::move(fd));
  return readDiagAnswer(answer, size, request.body.id);
}

SocketOwner socketOwnerByProcTable(const tcp::endpoint& client, const tcp::endpoint& server) {
  std::ifstream table(client.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return {};
  const std::string local = tableEndpoint(client), remote = tableEndpoint(server);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    uid_t uid = 0;
    unsigned long timeout = 0, inode = 0;
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (from == local && to == remote) return ownerOf(uid, inode);
  }
  return table.eof() ? SocketOwner{SocketOwner::Kind::NotFound, 0} : SocketOwner{};
}

SocketOwner socketOwner(const tcp::endpoint& client, const tcp::endpoint& server) {
  const tcp::endpoint c(unmapped(client.address()), client.port());
  const tcp::endpoint s(unmapped(server.address()), server.port());
  SocketOwner owner = socketOwnerByNetlink(c, s);
  if (owner.kind == SocketOwner::Kind::Unavailable) owner = socketOwnerByProcTable(c, s);
  return owner;
}

std::optional<uid_t> userId(const std::string& name) {
  std::array<char, 4096> buffer;
  passwd entry{}, *found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return found->pw_uid;
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return uid;
}

std::string userName(uid_t uid) {
  std::array<char, 4096> buffer;
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace kivo::web
