#include "app/web/ws/broadcast.hpp"

#include <mutex>
#include <unordered_set>

#include <boost/json.hpp>

#include "app/util/log.hpp"
#include "app/web/http/json.hpp"
#include "app/web/ws/frame.hpp"

namespace kivo::web {
namespace {

namespace json = boost::json;

struct ClientSet {
  // Guards members. Held while one event is logged and queued to every member, which keeps all
  // clients in one order; a connection's queue lock and the writer thread's list lock are taken
  // inside it, never the reverse.
  std::mutex mu;
  std::unordered_set<std::shared_ptr<WsConnection>> members;
};

ClientSet& clients() {
  static ClientSet set;
  return set;
}

std::string describePayload(const json::object& payload);

std::string plainText(const json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_object()) return describePayload(value.get_object());
  return json::serialize(value);
}

// The payload as the log line shows it: map[key:value ...], keys in byte order.
std::string describePayload(const json::object& payload) {
  std::string out = "map[";
  for (const auto* member : sortedMembers(payload)) {
    if (out.size() > 4) out += ' ';
    out += std::string(member->key()) + ":" + plainText(member->value());
  }
  return out + "]";
}

uint64_t lastSeq = 0;  // guarded by clients().mu: the number of the latest event

}  // namespace

void addClient(const std::shared_ptr<WsConnection>& connection) {
  std::lock_guard lock(clients().mu);
  clients().members.insert(connection);
}

void removeClient(const std::shared_ptr<WsConnection>& connection) {
  std::lock_guard lock(clients().mu);
  clients().members.erase(connection);
}

void Broadcast(std::string_view kind, const json::object& payload) {
  std::string described = describePayload(payload);
  std::lock_guard lock(clients().mu);
  // Numbered and encoded under the lock, so that numbers rise in the order clients see; encoded
  // once, every client's queue shares the same bytes.
  auto frame = std::make_shared<const std::string>(
      textFrame(toJson(json::object{{"kind", kind}, {"payload", payload}, {"seq", ++lastSeq}})));
  log::info("[ws] ))) {} {}", kind, described);
  // Queuing costs no copy and no system call: the writer thread is called on only for a client
  // whose queue was empty. What a client is sent of an event is decided here, per client.
  for (const auto& client : clients().members) client->send(frame);
}

uint64_t lastEventSeq() {
  std::lock_guard lock(clients().mu);
  return lastSeq;
}

}  // namespace kivo::web
