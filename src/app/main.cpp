// Process entry: start order, options, the start-up lines and the listener.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/options.hpp"
#include "app/task/backup_journal.hpp"
#include "app/task/cache_folder.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/img/execute.hpp"
#include "app/util/img/process.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/log.hpp"
#include "app/util/util.hpp"
#include "app/web/event_hooks.hpp"
#include "app/web/http/access_token.hpp"
#include "app/web/http/request_policy.hpp"
#include "app/web/http/server.hpp"
#include "app/web/http/socket_owner.hpp"
#include "app/web/routes.hpp"
#include "app/web/ws/broadcast.hpp"
#include "app/web/ws/channel.hpp"

namespace {

using namespace kivo;

// Every connection has a thread of its own, and glibc gives threads their own allocation arenas,
// up to eight per core, each reserving 64 MiB of address space: on a many-core machine a few
// dozen clients would reserve gigabytes and, under an address-space limit, leave no room for the
// next thread. A few arenas serve threads that mostly wait on sockets as well.
void boundAllocationArenas() {
  constexpr int kArenas = 8;
  (void)::mallopt(M_ARENA_MAX, kArenas);
}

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
  } catch (const std::exception& e) { dieWith(e.what()); } catch (...) {
    dieWith("fatal: unknown failure");
  }
}

// SIGTERM and SIGINT end the server in order: no new connections, the running compressions get a
// few seconds to finish and are stopped after that (their scratch files go with them, and a file
// already touched gets its original back), their last events go out to the clients (for at most a
// second), and the last line says so. They are taken by one thread of their own, so they are
// blocked everywhere else, the tools excepted.
constexpr std::chrono::seconds kStopPatience{5};
constexpr std::chrono::seconds kFlushPatience{1};
std::atomic<web::HttpServer*> serving{nullptr};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Before any other thread exists, so that every thread inherits the mask.
void blockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnSignal() {
  std::thread([] {
    sigset_t set = stopSignals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {}
    log::info("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (web::HttpServer* server = serving.load()) server->stopAccepting();
    if (!task::Manager->stop(kStopPatience)) {
      img::stopAllProcesses();
      task::Manager->stop(kStopPatience);
    }
    // The jobs' last events (a stopped job's "interrupted", say) reach the clients first.
    (void)web::flushClients(kFlushPatience);
    log::info("stopped");
    std::_Exit(0);
  }).detach();
}

void debugLine(std::string_view text) {
  if (cfg::CFG.Debug) std::fputs(fmt::format("[HTTP-debug] {}", text).c_str(), stderr);
}

// The server's own user and those named with -allowUser; an unknown name ends the start.
std::vector<uid_t> admittedUsers(const Options& options) {
  std::vector<uid_t> users{::geteuid()};
  for (const std::string& name : options.allowUsers) {
    auto uid = web::userId(name);
    if (!uid) dieWith(fmt::format("-allowUser: no such user: {}", name));
    users.push_back(*uid);
  }
  return users;
}

// The address to print for people: the machine's name when the listener takes every address.
std::string addressForPeople(const web::HttpServer& server) {
  std::string bound = server.boundAddress();
  size_t colon = bound.rfind(':');
  std::string host = bound.substr(0, colon);
  if (host == "0.0.0.0" || host == "[::]") {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) host = name;
  }
  return host + bound.substr(colon);
}

// From now on every request must show the token. A made one is kept in the cache folder, for
// the user's other programs, and printed once as the address that hands it to the page.
void requireToken(std::string token, const web::HttpServer& server) {
  if (token.empty()) token = web::newToken();
  web::RequestPolicy& policy = web::requestPolicy();
  policy.token = token;
  const std::string address = addressForPeople(server);
  policy.tokenCookie = web::tokenCookieName(std::stoi(address.substr(address.rfind(':') + 1)));
  std::string kept = "nowhere";
  if (auto [folder, err] = task::privateCacheFolder(""); err) log::warn("token not written: {}", err);
  else if (Error err = web::writeTokenFile(folder + "/token", token)) log::warn("token not written: {}", err);
  else kept = folder + "/token";
  log::info("every request needs the token (kept in {}); open http://{}/?token={}", kept, address, token);
}

// A token given on the command line is taken out of it, where other users could read it.
void scrubToken(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    for (std::string_view name : {"-token", "--token"}) {
      if (arg == name && i + 1 < argc) std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
      if (arg.starts_with(std::string(name) + "="))
        std::memset(argv[i] + name.size() + 1, 'x', arg.size() - name.size() - 1);
    }
  }
}

// Serves for the life of the process; whatever ends the serving is fatal.
void startServer(const Options& options) {
  auto engine = web::Router(cfg::CFG.Debug);
  web::HttpServer server(
      engine, {options.maxConnections, std::chrono::seconds(options.readTimeout),
               std::chrono::seconds(options.idleTimeout), std::chrono::seconds(options.writeTimeout)});
  std::string addr = fmt::format("{}:{}", options.host, options.port);
  debugLine(fmt::format("Listening and serving HTTP on {}\n", addr));
  server.admitOnly(admittedUsers(options));
  Error err = server.listen(options.host, options.port);
  if (!err) {
    web::requestPolicy().checkHost = server.loopback();
    if (!server.loopback() || !options.token.empty()) requireToken(options.token, server);
    serving.store(&server);
    log::info("listening on {}", server.boundAddress());
    err = server.serve();
    if (!err)
      for (;;) ::pause();  // stopping: the thread that took the signal ends the process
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
  scrubToken(argc, argv);
  if (!options.binDir.empty()) cfg::CFG.BinDir = options.binDir;
  if (!options.cacheDir.empty()) cfg::CFG.CacheDir = options.cacheDir;
  img::configureTools({.folder = cfg::CFG.BinDir,
                       .limits = {.memoryBytes = std::min(options.toolMemory, INT64_MAX >> 20) << 20,
                                  .time = std::chrono::seconds(options.toolTimeout)},
                       .checker = cfg::helperProgram("kivo-check")});
  if (img::toolSettings().checker.empty())
    log::warn("kivo-check is not beside the server: JPEG results are checked in the server's own memory");
  if (Error err = task::setCacheRoot(cfg::CFG.CacheDir)) dieWith(err.message());
  web::requestPolicy().allowOrigins = web::splitOrigins(options.allowOrigin);
  web::setPingInterval(std::chrono::seconds(options.pingInterval));
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  boundAllocationArenas();
  blockStopSignals();
  try {
    cfg::init();
    img::initVips();
    task::init();
    stopOnSignal();
    web::installEventHooks();
    log::markStart();

    Options options;
    applyOptions(argc, argv, options);
    // Before the first request: a start after a crash cleans up here what the crash left.
    task::Journal().setRetention(options.keepDays);
    if (Error err = task::Journal().open()) dieWith(err.message());
    std::thread([port = options.port] {
      log::info("{}", cfg::describe(cfg::CFG));
      log::info("Server Starting...");
      log::info("port={}", port);
    }).detach();
    startServer(options);
  } catch (const std::exception& e) { dieWith(e.what()); }
  return 0;
}
