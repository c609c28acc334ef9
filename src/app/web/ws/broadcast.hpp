// The event channel's fan-out: the set of connected clients, Broadcast, and the hooks through
// which compression jobs report to every client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/web/ws/connection.hpp"

namespace kivo::web {

// Membership of the client set; only a connection's own thread adds or removes it.
void addClient(const std::shared_ptr<WsConnection>& connection);
void removeClient(const std::shared_ptr<WsConnection>& connection);

// Sends {"kind":kind,"payload":payload,"seq":n} to every client connected now and returns at
// once. Every client receives the events in the same order, the order of their "[ws] )))" lines.
// There are two channels: the original one, which every client gets, and the extended one of the
// clients that asked for it (sub-protocol kivo.v2, or kivo.v2.batch for several events to a
// message). Each numbers its own events: n rises by one with each event of the process on that
// channel (the first is 1).
void Broadcast(std::string_view kind, const boost::json::object& payload);
// An original event whose extended form carries more keys: the original clients get payload,
// the extended ones extendedPayload.
void Broadcast(std::string_view kind, const boost::json::object& payload,
               const boost::json::object& extendedPayload);
// An event of the extended channel only.
void BroadcastExtended(std::string_view kind, const boost::json::object& payload);

// The numbers of the latest event on each channel; 0 before the first.
struct EventNumbers {
  uint64_t original = 0;
  uint64_t extended = 0;
};
EventNumbers lastEventNumbers();
uint64_t lastEventSeq();  // of the original channel

// Waits until every client has been sent all its events, at most patience (a client that reads
// nothing would hold a stop for ever); whether they all were.
bool flushClients(std::chrono::milliseconds patience);

}  // namespace kivo::web
