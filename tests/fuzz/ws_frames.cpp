// The WebSocket frame reader over a client's byte stream: the events do not depend on how the
// stream is cut into reads, each event keeps to what the reader promises, nothing follows an
// event that ends the connection, and a masked copy of each frame the server encodes reads back
// as that frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "app/web/ws/frame.hpp"
#include "check.hpp"

namespace {

using kivo::web::FrameEvent;
using kivo::web::FrameReader;

struct Seen {
  FrameEvent::Kind kind;
  std::string payload;
  uint64_t length;
  bool operator==(const Seen&) const = default;
};

bool ends(FrameEvent::Kind kind) {
  return kind != FrameEvent::Kind::Message && kind != FrameEvent::Kind::Ping;
}

std::vector<Seen> read(std::string_view stream, const std::vector<size_t>& cuts) {
  FrameReader reader;
  std::vector<Seen> seen;
  auto record = [&](const FrameEvent& e) {
    FUZZ_CHECK(seen.empty() || !ends(seen.back().kind));
    switch (e.kind) {
      case FrameEvent::Kind::Message: FUZZ_CHECK(e.payload.size() == std::min<uint64_t>(e.length, 2)); break;
      case FrameEvent::Kind::Ping: FUZZ_CHECK(e.payload.size() == e.length && e.length <= 125); break;
      case FrameEvent::Kind::Close: FUZZ_CHECK(e.payload.size() == e.length && e.length <= 125); break;
      default: FUZZ_CHECK(e.payload.empty() && e.length == 0);
    }
    seen.push_back({e.kind, std::string(e.payload), e.length});
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    size_t n = std::min(cut, stream.size() - at);
    // A copy per read, so that a reader keeping a pointer into an old buffer is caught.
    std::string piece(stream.substr(at, n));
    reader.feed(piece.data(), piece.size(), record);
    at += n;
  }
  std::string rest(stream.substr(at));
  reader.feed(rest.data(), rest.size(), record);
  return seen;
}

// The server's frame as a client would send it: mask bit set, a mask key, the payload masked.
std::string masked(const std::string& frame, const unsigned char key[4]) {
  const auto len7 = static_cast<unsigned char>(frame[1]) & 0x7F;
  const size_t header = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  std::string out = frame.substr(0, header);
  out[1] = static_cast<char>(out[1] | 0x80);
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = header; i < frame.size(); ++i) out += static_cast<char>(frame[i] ^ key[(i - header) % 4]);
  return out;
}

void checkEncoders(std::string_view payload, uint16_t code, const unsigned char key[4]) {
  std::string text(payload), ping(payload.substr(0, 125));
  std::string stream = masked(kivo::web::textFrame(text), key) + masked(kivo::web::pongFrame(ping), key) +
                       masked(kivo::web::closeFrame(code), key);
  const std::vector<Seen> want{
      {FrameEvent::Kind::Message, text.substr(0, 2), text.size()},
      {FrameEvent::Kind::Close, {static_cast<char>(code >> 8), static_cast<char>(code)}, 2}};
  FUZZ_CHECK(read(stream, {}) == want);  // the pong asks for nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Read sizes come from the end of the input, the stream from its start.
  std::vector<size_t> cuts;
  for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i)
    cuts.push_back(input.ConsumeIntegralInRange<size_t>(0, 64));
  const uint16_t code = input.ConsumeIntegral<uint16_t>();
  unsigned char key[4];
  for (unsigned char& k : key) k = input.ConsumeIntegral<unsigned char>();
  const std::string stream = input.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(read(stream, cuts) == read(stream, {}));
  checkEncoders(stream, code, key);
  FUZZ_CHECK(kivo::web::acceptKey(stream).size() == 28);
  return 0;
}
