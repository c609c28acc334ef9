// Process entry: start order, options, the start-up lines and the listener.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/options.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/log.hpp"
#include "app/util/util.hpp"
#include "app/web/broadcast.hpp"
#include "app/web/request_policy.hpp"
#include "app/web/routes.hpp"
#include "app/web/server.hpp"

namespace {

using namespace kivo;

[[noreturn]] void dieWith(std::string_view text) {
  std::string line = std::string(text) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {}
  std::_Exit(2);
}

// A fatal failure that nothing caught, on any thread, ends the process with status 2.
void onTerminate() {
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
    dieWith("fatal: terminate called");
  } catch (const std::exception& e) {
    dieWith(e.what());
  } catch (...) {
    dieWith("fatal: unknown failure");
  }
}

void debugLine(std::string_view text) {
  if (cfg::CFG.Debug) std::fputs(fmt::format("[HTTP-debug] {}", text).c_str(), stderr);
}

// Serves for the life of the process; whatever ends the serving is fatal.
void startServer(const Options& options) {
  auto engine = web::Router(cfg::CFG.Debug);
  web::HttpServer server(engine, {options.maxConnections, std::chrono::seconds(options.readTimeout),
                                  std::chrono::seconds(options.idleTimeout)});
  std::string addr = fmt::format("{}:{}", options.host, options.port);
  debugLine(fmt::format("Listening and serving HTTP on {}\n", addr));
  Error err = server.listen(options.host, options.port);
  if (!err) {
    web::requestPolicy().checkHost = server.loopback();
    log::info("listening on {}", server.boundAddress());
    err = server.serve();
  }
  if (err) debugLine(fmt::format("[ERROR] {}\n", err));
  util::PanicIf(err);
}

void applyOptions(int argc, char** argv, Options& options) {
  ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.failure || parsed.help) {
    std::string text = parsed.failure ? *parsed.failure + "\n" : "";
    text += usage(argv[0]);
    std::fputs(text.c_str(), stderr);
    std::exit(2);
  }
  options = parsed.options;
  if (!options.binDir.empty()) cfg::CFG.BinDir = options.binDir;
  if (!options.cacheDir.empty()) cfg::CFG.CacheDir = options.cacheDir;
  img::SetToolLimits({.memoryBytes = std::min(options.toolMemory, INT64_MAX >> 20) << 20,
                      .time = std::chrono::seconds(options.toolTimeout)});
  web::requestPolicy().allowOrigins = web::splitOrigins(options.allowOrigin);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  try {
    cfg::init();
    img::initVips();
    task::init();
    web::installEventHooks();
    log::markStart();

    Options options;
    applyOptions(argc, argv, options);
    std::thread([port = options.port] {
      log::info("{}", cfg::describe(cfg::CFG));
      log::info("Server Starting...");
      log::info("port={}", port);
    }).detach();
    startServer(options);
  } catch (const std::exception& e) {
    dieWith(e.what());
  }
  return 0;
}
