// A plain HTTP/1.1 client for black-box tests: one connection per call unless told otherwise.
#pragma once

#include <string>
#include <vector>

#include <boost/beast/http.hpp>

namespace kivo::testing {

struct HttpAnswer {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;

  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

HttpAnswer request(int port, boost::beast::http::verb method, const std::string& target,
                   const std::string& body = "", const Headers& headers = {});

inline HttpAnswer get(int port, const std::string& target, const Headers& headers = {}) {
  return request(port, boost::beast::http::verb::get, target, "", headers);
}
inline HttpAnswer post(int port, const std::string& target, const std::string& body,
                       const Headers& headers = {}) {
  return request(port, boost::beast::http::verb::post, target, body, headers);
}

// Sends raw bytes and returns everything the server writes until it closes the connection
// (or the timeout passes).
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 5000);

}  // namespace kivo::testing
