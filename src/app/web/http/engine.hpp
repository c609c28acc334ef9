// Method and path routing with ":name" segments, trailing-slash redirects, the plain 404, and
// the stages that wrap every request: access log, request policy, panic guard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/web/http/context.hpp"

namespace kivo::web {

class Engine {
 public:
  // debugLines: write the engine's own diagnostic lines to standard error.
  explicit Engine(bool debugLines);

  // A handler that applies the request policy itself (the WebSocket handshake has its own place
  // and form for the refusal) is registered with appliesPolicy set.
  void handle(http::verb method, std::string pattern, std::string name, Handler handler,
              bool appliesPolicy = false);

  // The most body bytes a request for this method and path may send.
  std::uint64_t bodyLimit(http::verb method, std::string_view path) const;

  // Answers one request (the answer is left in ctx unless the handler wrote it itself).
  // ctx.path must hold the decoded path.
  void serve(Context& ctx, const std::string& peerHost) const;

 private:
  struct Route {
    http::verb method;
    std::vector<std::string> segments;
    Handler handler;
    bool appliesPolicy;
    std::uint64_t bodyLimit;  // the JSON routes take a body (POST), the others none
  };

  const Route* match(http::verb method, std::string_view path, Context* ctx) const;
  bool redirect(Context& ctx) const;
  // The answer to a browser's question whether a page of another origin may send method here.
  void answerPreflight(Context& ctx) const;
  void guarded(Context& ctx, const Route* route) const;

  bool debugLines_;
  std::vector<Route> routes_;
};

}  // namespace kivo::web
