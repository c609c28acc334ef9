// The HTTP engine with the server's routes on a loopback port, with or without the check of the
// client's user, so that the check's cost is measured with everything else equal.
//   kivo_bench_peer_check check|nocheck
// Standard error: "ready HOST:PORT" once listening. The access log goes to standard output.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/cfg/cfg.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/web/http/request_policy.hpp"
#include "app/web/http/server.hpp"
#include "app/web/routes.hpp"

using namespace kivo;

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::string(argv[1]) == "check";
  cfg::init();
  (void)task::setCacheRoot(cfg::CFG.CacheDir);
  task::init();
  log::markStart();
  web::HttpServer server(web::Router(false), web::ServerLimits{});
  if (check) server.admitOnly({::geteuid()});
  if (Error err = server.listen("127.0.0.1", 0)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  web::requestPolicy().checkHost = true;
  std::fprintf(stderr, "ready %s\n", server.boundAddress().c_str());
  if (Error err = server.serve()) std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}
