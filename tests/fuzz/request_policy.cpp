// The request policy over any head a client can send: the head checks and the policy never fail
// on odd values, a Host the policy lets through on a loopback listener names a loopback host, an
// Origin it lets through is a web origin, a request a browser marks as another site's passes
// only with an Origin, and without the token nothing passes on a listener that asks for one.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/web/http/access_token.hpp"
#include "app/web/http/request_head.hpp"
#include "app/web/http/request_policy.hpp"
#include "check.hpp"

namespace {

namespace http = boost::beast::http;
using namespace kivo::web;

const std::string kToken(64, 'a');

bool startsWithWebScheme(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"})
    if (origin.size() >= scheme.size() && boost::beast::iequals(origin.substr(0, scheme.size()), scheme))
      return true;
  return false;
}

void checkPolicy(const RequestPolicy& policy, const RequestFacts& facts) {
  auto refusal = policy.refusal(facts);
  if (refusal) {
    FUZZ_CHECK(refusal->status == 401 || refusal->status == 403);
    FUZZ_CHECK(!refusal->reason.empty());
    return;
  }
  if (facts.host) FUZZ_CHECK(wellFormedHost(*facts.host));
  if (facts.origin && *facts.origin != "app://listed") FUZZ_CHECK(startsWithWebScheme(*facts.origin));
  if (facts.fetchSite && *facts.fetchSite != "same-origin" && *facts.fetchSite != "none")
    FUZZ_CHECK(facts.origin || facts.pageNavigation);
  if (!policy.token.empty() && !facts.preflight) FUZZ_CHECK(facts.token && *facts.token == policy.token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  RequestPolicy policy;
  policy.checkHost = input.ConsumeBool();
  policy.allowOrigins = {"app://listed"};
  if (input.ConsumeBool()) {
    policy.token = kToken;
    policy.tokenCookie = "kivo-token-8080";
  }
  const std::string target = input.ConsumeRandomLengthString(64);
  // The rest is the header block, read by the same parser as the server's.
  const std::string head = "GET " + (target.empty() ? "/" : target) + " HTTP/1.1\r\n" +
                           input.ConsumeRemainingBytesAsString() + "\r\n\r\n";
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return 0;
  const Request& request = parser.get();
  if (headRefusal(request)) return 0;

  RequestFacts facts = factsOf(request, "/", policy.tokenCookie);
  checkPolicy(policy, facts);
  if (facts.host) {
    // Whatever the host, a loopback listener takes it only as a loopback name.
    policy.checkHost = true;
    if (!policy.refusal(facts)) {
      std::string_view host = *facts.host;
      FUZZ_CHECK(host.starts_with("127.") || host.starts_with("[") ||
                 boost::beast::iequals(host.substr(0, 9), "localhost"));
    }
  }
  return 0;
}
