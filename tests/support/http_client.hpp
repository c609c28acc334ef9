// A plain HTTP/1.1 client for black-box tests: one connection per call unless told otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

#include "app/util/unique_fd.hpp"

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

// One connection driven by hand: a request sent in pieces or not at all, and a close by the
// server awaited. Every wait has a deadline.
class RawConnection {
 public:
  explicit RawConnection(int port);  // throws when the connection cannot be made

  // Writes all bytes; false when the connection failed.
  bool send(std::string_view bytes);
  // Reads until what was received holds needle; false at the deadline or when the server closed
  // first. What was received stays available to later reads.
  bool readUntil(std::string_view needle, std::chrono::milliseconds timeout);
  // Everything received until the server closes the connection; nothing at the deadline.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout);
  // True when the server has sent something or closed; waits at most timeout for that.
  bool heardFrom(std::chrono::milliseconds timeout);

  const std::string& received() const { return received_; }
  // What was received so far, which later reads no longer see.
  std::string take() { return std::exchange(received_, {}); }

 private:
  enum class Read { Bytes, Closed, Timeout };
  Read readOnce(std::chrono::steady_clock::time_point deadline);

  util::UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace kivo::testing
