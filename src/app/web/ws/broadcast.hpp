// The event channel's fan-out: the set of connected clients, Broadcast, and the hooks through
// which compression jobs report to every client.
#pragma once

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
// once. Every client receives the events in the same order, the order of their "[ws] )))" lines,
// and n rises by one with each event of the process (the first is 1).
void Broadcast(std::string_view kind, const boost::json::object& payload);

// The number of the latest event; 0 before the first.
uint64_t lastEventSeq();

}  // namespace kivo::web
