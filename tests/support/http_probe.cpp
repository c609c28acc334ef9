// A client for tests that must come from another account: run under setpriv as that user, it
// sends each raw request given on the command line on a connection of its own and prints, one
// line each, the status line of what came back ("(nothing)" when the server said nothing).
//   kivo_http_probe PORT REQUEST...
#include <cstdio>
#include <string>

#include "support/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT REQUEST...\n", argv[0]);
    return 2;
  }
  const int port = std::stoi(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string answer;
    try {
      answer = kivo::testing::rawExchange(port, argv[i]);
    } catch (const std::exception& e) { answer = std::string("(failed: ") + e.what() + ")"; }
    std::string line = answer.substr(0, answer.find("\r\n"));
    std::printf("%s\n", line.empty() ? "(nothing)" : line.c_str());
  }
  return 0;
}
