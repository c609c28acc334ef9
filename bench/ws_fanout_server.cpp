// The event channel's fan-out in isolation: the HTTP engine with the event hooks installed,
// served in this process on a loopback port, and the hooks called back to back on command.
// Standard error: "ready HOST:PORT" once listening, "sent N" after each burst.
// Standard input: "go N" calls the hooks N times, rotating start, success and failure, for images
// with consecutive IDs; clients check the order by those IDs.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/errors.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/web/event_hooks.hpp"
#include "app/web/http/request_policy.hpp"
#include "app/web/http/server.hpp"
#include "app/web/routes.hpp"

using namespace kivo;

namespace {

void burst(int count) {
  std::vector<task::ImagePtr> images;
  images.reserve(count);
  for (int i = 0; i < count; ++i) images.push_back(task::NewTaskImage("/bench/" + std::to_string(i), 1000));
  for (int i = 0; i < count; ++i) {
    switch (i % 3) {
      case 0: task::Manager->OnCompressStart(images[i]); break;
      case 1: task::Manager->OnCompressSuccess(images[i]); break;
      default:
        task::Manager->OnCompressFailed(images[i], task::ErrorCompressLarger, "not smaller", "not_smaller");
        break;
    }
  }
  std::fprintf(stderr, "sent %d\n", count);
}

}  // namespace

int main() {
  cfg::init();
  (void)task::setCacheRoot(cfg::CFG.CacheDir);
  task::init();
  web::installEventHooks();
  log::markStart();
  web::HttpServer server(web::Router(false), web::ServerLimits{});
  if (Error err = server.listen("127.0.0.1", 0)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  web::requestPolicy().checkHost = true;
  std::thread([&server] {
    if (Error err = server.serve()) {
      std::fprintf(stderr, "serve: %s\n", err.message().c_str());
      std::_Exit(1);
    }
  }).detach();
  std::fprintf(stderr, "ready %s\n", server.boundAddress().c_str());
  std::string command;
  int count;
  while (std::cin >> command >> count)
    if (command == "go") burst(count);
  std::_Exit(0);  // connection threads are still serving; nothing to tidy
}
