/*
 * Turns client bytes into frame events and builds the frames the server sends. The feed loop calls
 * step, which passes bytes to takeHeader until the header is whole, then to takePayload. Both
 * return how many bytes they used, so a frame may be split at any byte and one buffer may hold
 * several. Results travel back through event_ and ready_, which feed checks before it parses on.
 */
#include "app/web/ws/frame.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace kivo::web {
namespace {

constexpr unsigned kContinuation = 0x0, kText = 0x1, kBinary = 0x2;
constexpr unsigned kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr unsigned char kFin = 0x80, kReservedBits = 0x70, kMaskBit = 0x80;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kKeptOfMessage = 2;  // enough to tell "." from anything else

bool isControl(unsigned opcode) { return opcode >= 0x8; }

bool knownOpcode(unsigned opcode) {
  switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong: return true;
    default: return false;
  }
}

// The mask bit stays clear. The length takes the shortest of three forms: 125 fits the byte
// itself, 300 becomes 126, 0x01, 0x2C, and anything above 65535 becomes 127 and eight bytes.
std::string frame(unsigned char first, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out += static_cast<char>(first);
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<uint64_t>(payload.size()) >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

}  // namespace

size_t FrameReader::headerSize() const {
  unsigned len7 = header_[1] & 0x7F;
  size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + extended + ((header_[1] & kMaskBit) ? 4 : 0);
}

size_t FrameReader::step(const char* data, size_t size) {
  bool inPayload = headerHave_ >= 2 && headerHave_ == headerSize();
  return inPayload ? takePayload(data, size) : takeHeader(data, size);
}

size_t FrameReader::takeHeader(const char* data, size_t size) {
  size_t used = 0;
  if (headerHave_ < 2) {
    used = std::min(size, 2 - headerHave_);
    std::copy_n(data, used, header_ + headerHave_);
    headerHave_ += used;
    if (headerHave_ < 2) return used;
    opcode_ = header_[0] & 0x0F;
    // A control frame must be final and announce at most 125 bytes, which also rules out the
    // markers 126 and 127, so takePayload can keep its whole payload.
    bool badControl =
        isControl(opcode_) && (!(header_[0] & kFin) || (header_[1] & 0x7F) > kMaxControlPayload);
    if (!(header_[1] & kMaskBit) || (header_[0] & kReservedBits) || !knownOpcode(opcode_) || badControl) {
      fail(FrameEvent::Kind::ProtocolError);
      return used;
    }
  }
  size_t more = std::min(size - used, headerSize() - headerHave_);
  std::copy_n(data + used, more, header_ + headerHave_);
  headerHave_ += more;
  if (headerHave_ == headerSize()) headerComplete();
  return used + more;
}

void FrameReader::headerComplete() {
  uint64_t length = header_[1] & 0x7F;
  // takeHeader has insisted on the mask bit, so 6 is the two fixed bytes plus the mask; 0, 2 or 8
  // length bytes remain.
  size_t extended = headerSize() - 6;
  if (extended > 0) {
    length = 0;
    for (size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
  }
  if (length > kMaxFramePayload) {
    fail(FrameEvent::Kind::TooLarge);
    return;
  }
  kept_.clear();
  payloadSeen_ = 0;
  payloadLeft_ = length;
  // No payload byte will come to trigger the end, so an empty frame is finished here.
  if (length == 0) finishFrame();
}

size_t FrameReader::takePayload(const char* data, size_t size) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, payloadLeft_));
  const unsigned char* mask = header_ + headerSize() - 4;
  size_t keep = isControl(opcode_) ? kMaxControlPayload : kKeptOfMessage;
  // The mask position counts from the start of the payload, not of this piece: after 5 bytes seen,
  // the next uses mask[1]. Bytes past keep are only counted.
  for (size_t i = 0; i < n && payloadSeen_ + i < keep; ++i)
    kept_ += static_cast<char>(data[i] ^ mask[(payloadSeen_ + i) % 4]);
  payloadSeen_ += n;
  payloadLeft_ -= n;
  if (payloadLeft_ == 0) finishFrame();
  return n;
}

void FrameReader::finishFrame() {
  headerHave_ = 0;
  if (opcode_ == kPong) return;  // unsolicited or not, a pong asks for nothing
  FrameEvent::Kind kind = opcode_ == kClose  ? FrameEvent::Kind::Close
                          : opcode_ == kPing ? FrameEvent::Kind::Ping
                                             : FrameEvent::Kind::Message;
  // The event's payload is a view of kept_, which the next frame's headerComplete clears.
  event_ = {kind, kept_, payloadSeen_};
  ready_ = true;
}

void FrameReader::fail(FrameEvent::Kind kind) {
  event_ = {kind, {}, 0};
  ready_ = true;
}

std::string textFrame(std::string_view text) { return frame(kFin | kText, text); }

std::string pongFrame(std::string_view payload) { return frame(kFin | kPong, payload); }

std::string pingFrame() { return frame(kFin | kPing, {}); }

std::string closeFrame(uint16_t code) {
  // High byte first: 1000 is sent as 0x03, 0xE8.
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(kFin | kClose, std::string_view(body, 2));
}

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  EVP_Digest(text.data(), text.size(), digest, &digestSize, EVP_sha1(), nullptr);
  // Room for the largest digest plus the NUL that EVP_EncodeBlock writes but does not count;
  // SHA-1's 20 bytes give 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

}  // namespace kivo::web
