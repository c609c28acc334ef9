/*
 * Routes a request by method and path segments and wraps its handler in the common stages. serve
 * matches the route first, then tries a slash redirect, then asks the policy, and only then
 * answers a preflight, hands over a token or runs the handler under guarded; the access line comes
 * last. The answer is gathered in the Context that the stages share. Routes must all be registered
 * before serving starts: match returns pointers into routes_, which is read without a lock and may
 * move when it grows.
 */
#include "app/web/http/engine.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <sstream>

#include <fmt/format.h>

#include "app/util/file_io.hpp"
#include "app/web/http/access_log.hpp"
#include "app/web/http/access_token.hpp"
#include "app/web/http/body_budget.hpp"
#include "app/web/http/header_text.hpp"
#include "app/web/http/request_policy.hpp"

namespace kivo::web {
namespace {

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 1;  // past the leading slash
  // The "<=" keeps an empty last segment for a trailing slash: "/a/b" gives "a", "b", while "/a/"
  // gives "a", "" and "/" gives a single "". Without it "/a" and "/a/" would be the same route and
  // redirect would have nothing to tell apart.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

constexpr std::string_view kTokenNeeded =
    "401 Unauthorized: this server needs its token. Open the address with ?token= that it printed when it "
    "started, or send the header Authorization: Bearer <token>.\n";

// Where a failure to write to stderr could be told, there is none.
void writeStderr(std::string_view text) { (void)util::writeAll(STDERR_FILENO, text, "stderr"); }

// The first X-Forwarded-For entry, else X-Real-Ip, else the peer's host.
std::string clientAddress(const Request& req, const std::string& peerHost) {
  if (auto it = req.find("X-Forwarded-For"); it != req.end()) {
    std::string_view forwarded = it->value();
    std::string_view first = trimOWS(forwarded.substr(0, forwarded.find(',')));
    // An empty first entry, as in ", b", falls through to X-Real-Ip and not to the next entry of
    // the list.
    if (!first.empty()) return std::string(first);
  }
  if (auto it = req.find("X-Real-Ip"); it != req.end()) {
    std::string_view real = trimOWS(it->value());
    if (!real.empty()) return std::string(real);
  }
  return peerHost;
}

// The "\n\n<red>time [Recovery] panic recovered:\n<request>\n<value>\n<stack><reset>" block.
void writePanicReport(const Request& request, std::string_view value) {
  std::ostringstream head;
  head << request.base();
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string block = fmt::format("\n\n\x1b[31m{} [Recovery] panic recovered:\n{}{}\n",
                                  formatLocalTime(std::time(nullptr)), head.str(), value);
  // Written before the stack, which goes straight to the descriptor, so that the parts come out in
  // order; the colour stays on until the reset after the stack.
  writeStderr(block);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  writeStderr("\x1b[0m");
}

}  // namespace

Engine::Engine(bool debugLines) : debugLines_(debugLines) {
  if (debugLines_)
    writeStderr("[HTTP-debug] [WARNING] The engine runs in debug mode; unset kivo_debug in production.\n");
}

// The name serves only the debug line. The body limit is fixed here by method: 32 MiB for POST, 64
// KiB for the others.
void Engine::handle(http::verb method, std::string pattern, std::string name, Handler handler,
                    bool appliesPolicy) {
  if (debugLines_)
    writeStderr(fmt::format("[HTTP-debug] {:<6} {:<25} --> {} ({} handlers)\n", http::to_string(method),
                            pattern, name, 3));
  routes_.push_back({method, splitSegments(pattern), std::move(handler), appliesPolicy,
                     method == http::verb::post ? kJsonBodyLimit : kOtherBodyLimit});
}

// A path without a route gets the small limit, as its answer needs no body. The null context makes
// match only look, without storing parameters.
std::uint64_t Engine::bodyLimit(http::verb method, std::string_view path) const {
  const Route* route = match(method, path, nullptr);
  return route ? route->bodyLimit : kOtherBodyLimit;
}

// The first registered route that fits wins, so a literal route must be registered before a
// ":name" route that would also take its path.
const Engine::Route* Engine::match(http::verb method, std::string_view path, Context* ctx) const {
  if (path.empty() || path.front() != '/') return nullptr;
  std::vector<std::string> segments = splitSegments(path);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      // A ":name" segment takes any text but the empty one: "/x/:id" fits "/x/7" but not "/x/".
      if (!want.empty() && want.front() == ':') ok = !segments[i].empty();
      else ok = want == segments[i];
    }
    if (!ok) continue;
    // Parameters are stored only once the whole route fits, so a route that failed halfway leaves
    // none behind.
    if (ctx)
      for (size_t i = 0; i < segments.size(); ++i)
        if (!route.segments[i].empty() && route.segments[i].front() == ':')
          ctx->params[route.segments[i].substr(1)] = segments[i];
    return &route;
  }
  return nullptr;
}

// A path that matches only with a trailing slash added or removed is redirected there, outside
// the wrapping stages.
bool Engine::redirect(Context& ctx) const {
  const Request& req = ctx.request;
  if (ctx.path == "/" || req.method() == http::verb::connect) return false;
  std::string other = ctx.path.back() == '/' ? ctx.path.substr(0, ctx.path.size() - 1) : ctx.path + "/";
  // Only a path that has a route for this same method is redirected; the others go on to the 404.
  if (!match(req.method(), other, nullptr)) return false;
  std::string_view target = req.target();
  size_t query = target.find('?');
  std::string location = other + std::string(query == std::string_view::npos ? "" : target.substr(query));
  // A client may turn a redirected POST into a GET after a 301; 307 makes it repeat the method and
  // the body.
  auto status =
      req.method() == http::verb::get ? http::status::moved_permanently : http::status::temporary_redirect;
  ctx.empty(status);
  ctx.response.set(http::field::location, location);
  if (debugLines_)
    writeStderr(fmt::format("[HTTP-debug] redirecting request {}: {} --> {}\n", static_cast<int>(status),
                            ctx.path, location));
  return true;
}

// A null route gives the plain 404. No exception of the handler gets past here, so serve still
// writes the access line after a failure.
void Engine::guarded(Context& ctx, const Route* route) const {
  try {
    if (route) route->handler(ctx);
    else ctx.text(http::status::not_found, "text/plain", "404 page not found");
  } catch (const std::exception& e) {
    writePanicReport(ctx.request, e.what());
    // A handler that has already answered on the socket cannot be given a second answer; the
    // status it reported is then what gets logged.
    if (!ctx.written()) ctx.empty(http::status::internal_server_error);
  } catch (...) {
    writePanicReport(ctx.request, "unknown failure");
    if (!ctx.written()) ctx.empty(http::status::internal_server_error);
  }
}

namespace {

// A browser asks before a request of a page from another origin: OPTIONS with the method it means
// to use. Without those headers an OPTIONS request is like any other (no route: 404).
bool isPreflight(const Request& req) {
  return req.method() == http::verb::options && req.find(http::field::origin) != req.end() &&
         req.find(http::field::access_control_request_method) != req.end();
}

// Every answer to a page of an allowed origin may be read by it; the policy has refused the others
// before anything was done.
void allowOrigin(Context& ctx) {
  std::optional<std::string_view> origin = headerValue(ctx.request, http::field::origin);
  if (!origin) return;
  // The origin is echoed rather than answered with "*", so the answer differs by origin; Vary
  // tells caches to keep those answers apart.
  ctx.response.set(http::field::access_control_allow_origin, *origin);
  ctx.response.set(http::field::vary, "Origin");
}

// The client learns the reason only through the status: 401 explains how to show the token, any
// other refusal is an empty 403. The reason itself goes to the access log.
void answerRefusal(Context& ctx, const PolicyRefusal& refusal) {
  if (refusal.status == 401) {
    ctx.text(http::status::unauthorized, "text/plain; charset=utf-8", std::string(kTokenNeeded));
    ctx.response.set(http::field::www_authenticate, "Bearer");
  } else {
    ctx.empty(http::status::forbidden);
  }
  ctx.recordError(refusal.reason);
}

// The page was opened with the token in its address: the token moves into a cookie that scripts
// cannot read, and the address without it replaces the one with it.
void handOverToken(Context& ctx, const RequestPolicy& policy) {
  // 303 makes the browser fetch the new address with GET. It is "/" whatever page was opened.
  ctx.empty(http::status::see_other);
  ctx.response.set(http::field::location, "/");
  ctx.response.set(http::field::set_cookie, tokenCookie(policy.tokenCookie, policy.token));
  // The answer carries the token in Set-Cookie, so no cache may keep it, and the address that held
  // the token must not travel on as a referrer.
  ctx.response.set(http::field::cache_control, "no-store");
  ctx.response.set("Referrer-Policy", "no-referrer");
}

}  // namespace

void Engine::answerPreflight(Context& ctx) const {
  const Request& req = ctx.request;
  // The route is looked up for the method the page means to use, not for OPTIONS; an unknown or
  // absent method name gives verb::unknown.
  http::verb method = http::string_to_verb(req[http::field::access_control_request_method]);
  if (method == http::verb::unknown || !match(method, ctx.path, nullptr)) {
    ctx.text(http::status::not_found, "text/plain", "404 page not found");
    return;
  }
  ctx.empty(http::status::no_content);
  allowOrigin(ctx);
  ctx.response.set(http::field::access_control_allow_methods, http::to_string(method));
  std::string_view headers = req[http::field::access_control_request_headers];
  // The requested headers are allowed as asked. The browser may reuse this answer for 600 seconds,
  // ten minutes, without asking again.
  ctx.response.set(http::field::access_control_allow_headers, headers.empty() ? "Content-Type" : headers);
  ctx.response.set(http::field::access_control_max_age, "600");
}

void Engine::serve(Context& ctx, const std::string& peerHost) const {
  const Request& req = ctx.request;
  const Route* route = match(req.method(), ctx.path, &ctx);
  // Only without a route, so a registered OPTIONS route keeps its requests. A preflight also skips
  // the redirect, because browsers do not follow one there.
  const bool preflight = !route && isPreflight(req);
  // A redirect returns before the policy and the access line, so it is neither checked nor logged
  // here.
  if (!route && !preflight && redirect(ctx)) return;
  auto start = std::chrono::steady_clock::now();
  // No other site may embed what this server answers (pictures, listings) in its pages.
  ctx.response.set("Cross-Origin-Resource-Policy", "same-origin");
  const RequestPolicy& policy = requestPolicy();
  std::optional<PolicyRefusal> refusal;
  RequestFacts facts;
  // Requests without a route are checked as well, so a refused client cannot learn from a 404
  // which paths exist. A route that applies the policy itself leaves facts at its defaults.
  if (!route || !route->appliesPolicy) {
    facts = factsOf(req, ctx.path, policy.tokenCookie);
    refusal = policy.refusal(facts);
  }
  // The refusal comes before the other branches: a refused request gets neither preflight headers
  // nor the cookie.
  if (refusal) {
    answerRefusal(ctx, *refusal);
  } else if (preflight) {
    answerPreflight(ctx);
  } else if (facts.pageNavigation && facts.tokenInAddress && !policy.token.empty()) {
    handOverToken(ctx, policy);
  } else {
    // Set before the handler runs, so that the headers are also on a 404 or on the 500 of a failed
    // handler.
    allowOrigin(ctx);
    guarded(ctx, route);
  }
  // Last, since status and errors are final only now; the errors are moved out and ctx.errors must
  // not be read afterwards.
  writeAccessLine({std::time(nullptr), std::chrono::steady_clock::now() - start, ctx.status(),
                   clientAddress(req, peerHost), std::string(req.method_string()), ctx.path,
                   std::move(ctx.errors)});
}

}  // namespace kivo::web
