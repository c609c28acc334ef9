// The opening handshake of the event channel: which upgrade requests are taken, and the exact
// bytes written back for each outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/web/http/context.hpp"
#include "app/web/http/request_policy.hpp"

namespace kivo::web {

struct HandshakeAnswer {
  bool accepted = false;
  // What to write on the connection: the 101 answer, or a refusal (status line, an empty line,
  // its message) after which the connection is closed.
  std::string text;
  // Why the request policy refused it, for the access log.
  std::optional<std::string> policyRefusal;
  // The sub-protocol offered and echoed; empty when none was.
  std::string protocol;
};

// The sub-protocol that asks for the extended events besides the original ones.
inline constexpr std::string_view kExtendedProtocol = "kivo.v2";
// The extended events, the ones ready to be sent together joined into one JSON array message.
inline constexpr std::string_view kBatchedProtocol = "kivo.v2.batch";

HandshakeAnswer answerHandshake(const Request& request, const RequestPolicy& policy);

}  // namespace kivo::web
