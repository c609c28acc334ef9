// The event channel's writer: one thread that writes the queued frames of every connection that
// has some. A burst of events then costs one wake-up of this thread rather than one wake-up of a
// connection's thread per client and event, and the frames a connection gathered meanwhile go out
// together in one sendmsg. A write can also be asked for a little later, which is how the batched
// channel gathers the events of a stream into fewer messages.
#pragma once

#include <chrono>
#include <memory>

#include "app/web/ws/connection.hpp"

namespace kivo::web {

// Any thread: has the writer write what the connection has queued, soon, and not before notBefore.
// False when the writer thread could not be started (the system refused a thread): the caller
// writes by other means.
bool scheduleWrite(std::shared_ptr<WsConnection> connection,
                   std::chrono::steady_clock::time_point notBefore = {});

}  // namespace kivo::web
