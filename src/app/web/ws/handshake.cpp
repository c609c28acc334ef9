/*
 * Decides whether a request may become a WebSocket and composes the full text of the answer,
 * without writing to the connection itself. answerHandshake runs its checks in a fixed order and
 * returns at the first that fails, so that order decides which status a request with several flaws
 * gets. Only a request that passes them all gets the 101 answer with its accept key.
 */
#include "app/web/ws/handshake.hpp"

#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "app/web/http/header_text.hpp"
#include "app/web/ws/frame.hpp"

namespace kivo::web {
namespace {

namespace beast = boost::beast;

// extraHeader must bring its own line end, since the next \r\n is the empty line that closes the
// headers.
HandshakeAnswer refused(std::string_view statusLine, std::string_view body = "",
                        std::string_view extraHeader = "") {
  return {false, fmt::format("HTTP/1.1 {}\r\n{}\r\n{}", statusLine, extraHeader, body), std::nullopt, {}};
}

bool asksForUpgrade(const Request& req) {
  auto upgrade = headerValue(req, http::field::upgrade);
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) return false;
  for (auto range = req.equal_range(http::field::connection); range.first != range.second; ++range.first)
    for (std::string_view token : splitList(range.first->value()))
      if (beast::iequals(token, "upgrade")) return true;
  return false;
}

// The parser's complaint about the URI that the scheme, Host and target make, if any.
std::optional<std::string> uriProblem(const Request& req) {
  std::string uri = fmt::format("http://{}{}", headerValue(req, http::field::host).value_or(""),
                                std::string_view(req.target()));
  auto parsed = boost::urls::parse_uri(uri);
  if (parsed) return std::nullopt;
  return fmt::format("parse \"{}\": {}", uri, parsed.error().message());
}

// Judges the form only; whether the origin is welcome is left to the policy. "null" has neither a
// scheme nor a leading slash, so it fails.
bool parsableOrigin(std::string_view origin) {
  if (boost::urls::parse_absolute_uri(origin)) return true;
  return !origin.empty() && origin.front() == '/' && boost::urls::parse_origin_form(origin);
}

std::vector<std::string_view> offeredProtocols(const Request& req) {
  // Trimmed first, so that a missing header and one of mere blanks both count as no offer.
  std::string_view offered = trimOWS(headerValue(req, http::field::sec_websocket_protocol).value_or(""));
  if (offered.empty()) return {};
  return splitList(offered);
}

}  // namespace

HandshakeAnswer answerHandshake(const Request& req, const RequestPolicy& policy) {
  if (!asksForUpgrade(req)) return refused("400 Bad Request", "not websocket protocol");
  std::string_view key = headerValue(req, http::field::sec_websocket_key).value_or("");
  if (key.empty()) return refused("400 Bad Request", "mismatch challenge/response");
  // A missing header is an empty optional, which differs from "13" and is refused alike.
  if (headerValue(req, http::field::sec_websocket_version) != "13")
    return refused("400 Bad Request", "missing or bad WebSocket Version", "Sec-WebSocket-Version: 13\r\n");
  if (auto problem = uriProblem(req)) return refused("400 Bad Request", *problem);
  std::vector<std::string_view> protocols = offeredProtocols(req);
  auto origin = headerValue(req, http::field::origin);
  if (!origin || !parsableOrigin(*origin)) return refused("403 Forbidden");
  // Any web page the user visits may open a WebSocket here; only our own front-ends may listen.
  if (auto refusal = policy.refusal(factsOf(req, "/ws", policy.tokenCookie))) {
    // The client learns only the status; the policy's reason travels separately in policyRefusal.
    HandshakeAnswer answer = refused(refusal->status == 401 ? "401 Unauthorized" : "403 Forbidden");
    answer.policyRefusal = std::move(refusal->reason);
    return answer;
  }
  // Checked after the policy: an offer of "kivo.v2, chat" without a required token is answered by
  // the policy's refusal, not this 400.
  if (protocols.size() > 1) return refused("400 Bad Request");
  std::string text = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n",
      acceptKey(key));
  if (!protocols.empty()) text += fmt::format("Sec-WebSocket-Protocol: {}\r\n", protocols.front());
  text += "\r\n";
  return {true, std::move(text), std::nullopt, protocols.empty() ? "" : std::string(protocols.front())};
}

}  // namespace kivo::web
