// The command line: -port, -binDir, -cacheDir, -host, -allowOrigin, -allowUser, -token, the connection limits
// and the tool limits, with one or two dashes and the value after "=" or as the next argument; parsing stops
// at the first non-option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

struct Options {
  int64_t port = 8080;
  std::string binDir;
  std::string cacheDir;
  std::string host = "127.0.0.1";
  std::string allowOrigin;
  std::string token;  // the token clients must show; made at start on a listener others can reach
  std::vector<std::string>
      allowUsers;                 // local users served besides the server's own (-allowUser, repeatable)
  int64_t toolMemory = 4096;      // MiB of resident memory one tool run may use; 0: no limit
  int64_t toolTimeout = 600;      // seconds one tool run may take; 0: no limit
  int64_t maxConnections = 4096;  // served at once; more wait to be accepted
  int64_t readTimeout = 30;       // seconds for a request's head and body to arrive
  int64_t idleTimeout = 60;       // seconds a kept-alive connection waits for its next request
  int64_t pingInterval = 30;      // seconds of silence before a WebSocket client is pinged
  int64_t writeTimeout = 30;      // seconds a client may take none of an answer before it is closed
  int64_t keepDays = 30;          // days an original moved aside for a newer backup is kept; 0: for ever
};

struct ParsedOptions {
  Options options;
  std::optional<std::string> failure;  // the message to print before the usage summary
  bool help = false;                   // -h or -help
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// Each option with its value type, help text and non-empty default.
std::string usage(const std::string& program);

// Decimal, "0x" and hexadecimal digits, or a leading "0" and octal digits, with an optional sign.
std::optional<int64_t> parseInteger(const std::string& text);

}  // namespace kivo
