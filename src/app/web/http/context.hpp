// What a handler sees of one HTTP request, and what it answers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/value.hpp>

namespace kivo::web {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// "host:port", with an IPv6 host in brackets.
inline std::string endpointText(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

struct Context {
  Context(Request& req, tcp::socket& sock, boost::beast::flat_buffer& buf)
      : request(req), socket(sock), buffer(buf) {}

  Request& request;
  tcp::socket& socket;                // for handlers that answer on the connection themselves
  boost::beast::flat_buffer& buffer;  // bytes already read past this request
  std::string path;                   // the decoded URL path, without the query
  std::map<std::string, std::string, std::less<>> params;  // ":name" segments of the route
  std::vector<std::string> errors;                         // recorded for the access log

  Response response{http::status::ok, 11};
  int writtenStatus = 0;  // set when the handler wrote its answer itself; logged as the status
  bool keepAlive = true;  // false ends the connection after this request

  bool written() const { return writtenStatus != 0; }
  // The handler has written its whole answer on the socket itself.
  void wroteItself(int status, bool keepConnection) {
    writtenStatus = status;
    keepAlive = keepConnection;
  }

  std::string_view param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
  }
  void recordError(std::string message) { errors.push_back(std::move(message)); }

  // A 200 answer with the compact JSON text of value.
  void json(const boost::json::value& value);
  // An answer with this status and an empty body, without Content-Type.
  void empty(http::status status);
  void text(http::status status, std::string_view contentType, std::string body);

  int status() const { return written() ? writtenStatus : response.result_int(); }
};

using Handler = std::function<void(Context&)>;

}  // namespace kivo::web
