// GET "/ws": the event channel's endpoint. The handshake is answered on the connection itself,
// and an accepted connection is served on the request's thread for as long as it lasts.
#pragma once

#include <chrono>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "app/web/http/context.hpp"
#include "app/web/ws/connection.hpp"

namespace kivo::web {

// How long a client may stay silent before it is pinged, and then given up when it still says
// nothing (30 s unless set). Set during start-up, before connections are served.
void setPingInterval(std::chrono::seconds interval);

// The route's handler. Its access-log line is written when the connection ends, with status 200
// whatever the handshake answered.
void WebSocket(Context& ctx);

// Serves one accepted connection: answers "." and pings, pings a silent client, keeps the client
// in the client set, and sends what is queued for it, until receiving fails or the client is given
// up. pending holds bytes that were read
// past the handshake request.
void WebSocketAPI(int socketFd, boost::beast::flat_buffer& pending,
                  const std::shared_ptr<WsConnection>& connection);

}  // namespace kivo::web
