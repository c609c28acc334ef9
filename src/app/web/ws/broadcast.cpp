#include "app/web/ws/broadcast.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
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
  // The IDs of a large include would make a line of megabytes.
  if (constexpr size_t kMostShown = 20; value.is_array() && value.get_array().size() > kMostShown)
    return fmt::format("[{} items]", value.get_array().size());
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

EventNumbers lastSeq;  // guarded by clients().mu

Frame eventJson(std::string_view kind, const json::object& payload, uint64_t seq) {
  return std::make_shared<const std::string>(
      toJson(json::object{{"kind", kind}, {"payload", payload}, {"seq", seq}}));
}

Frame encoded(std::string_view kind, const json::object& payload, uint64_t seq) {
  return std::make_shared<const std::string>(textFrame(*eventJson(kind, payload, seq)));
}

// original: the payload of the original channel, or nothing for an extended event.
void publish(std::string_view kind, const json::object* original, const json::object& extended) {
  std::string described = describePayload(original ? *original : extended);
  std::lock_guard lock(clients().mu);
  // Numbered and encoded under the lock, so that numbers rise in the order clients see; encoded
  // at most once per channel (and only for a channel that has a client), every client's queue
  // shares the same bytes.
  const uint64_t originalSeq = original ? ++lastSeq.original : 0, extendedSeq = ++lastSeq.extended;
  Frame originalFrame, extendedFrame, extendedJson;
  log::info("[ws] ))) {} {}", kind, described);
  // Queuing costs no copy and no system call: the writer thread is called on only for a client
  // whose queue was empty. What a client is sent of an event is decided here, per client.
  for (const auto& client : clients().members) {
    switch (client->channel()) {
      case Channel::Original:
        if (!original) break;
        if (!originalFrame) originalFrame = encoded(kind, *original, originalSeq);
        client->send(originalFrame);
        break;
      case Channel::Extended:
        if (!extendedFrame) extendedFrame = encoded(kind, extended, extendedSeq);
        client->send(extendedFrame);
        break;
      case Channel::Batched:
        if (!extendedJson) extendedJson = eventJson(kind, extended, extendedSeq);
        client->sendEvent(extendedJson);
        break;
    }
  }
}

}  // namespace

void addClient(const std::shared_ptr<WsConnection>& connection) {
  std::lock_guard lock(clients().mu);
  clients().members.insert(connection);
}

void removeClient(const std::shared_ptr<WsConnection>& connection) {
  std::lock_guard lock(clients().mu);
  clients().members.erase(connection);
}

void Broadcast(std::string_view kind, const json::object& payload) { publish(kind, &payload, payload); }

void Broadcast(std::string_view kind, const json::object& payload, const json::object& extendedPayload) {
  publish(kind, &payload, extendedPayload);
}

void BroadcastExtended(std::string_view kind, const json::object& payload) {
  publish(kind, nullptr, payload);
}

EventNumbers lastEventNumbers() {
  std::lock_guard lock(clients().mu);
  return lastSeq;
}

uint64_t lastEventSeq() { return lastEventNumbers().original; }

bool flushClients(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool unsent = false;
    {
      std::lock_guard lock(clients().mu);
      for (const auto& client : clients().members) unsent = unsent || client->hasUnsent();
    }
    if (!unsent) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the writers drain the queues
  }
}

}  // namespace kivo::web
