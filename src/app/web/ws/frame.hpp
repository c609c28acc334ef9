// WebSocket framing as this server speaks it: an incremental reader of client frames, in which
// every frame is a message of its own, and the encoders of the few frames the server sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::web {

// Frames that announce more than this are refused before any of the payload is read.
inline constexpr uint64_t kMaxFramePayload = 32ull << 20;

// What one complete client frame (or a fatal flaw in one) means to the connection.
struct FrameEvent {
  enum class Kind {
    Message,        // a text, binary or continuation frame; payload holds up to 2 bytes of it
    Ping,           // payload: the whole ping payload
    Close,          // the client closes
    ProtocolError,  // unmasked, reserved bits or opcode, oversized or fragmented control frame
    TooLarge,       // announced more than kMaxFramePayload
  };
  Kind kind;
  std::string_view payload;  // valid until the next call of FrameReader::feed
  uint64_t length = 0;       // the frame's whole payload length
};

// Parses a stream of client frames fed in arbitrary pieces. Payloads of data frames are not
// kept: all this server ever needs to know of a message is whether it is exactly ".".
class FrameReader {
 public:
  // Feeds bytes; calls onEvent(const FrameEvent&) for each frame completed, and stops at the
  // first event after which the connection ends (Close, ProtocolError, TooLarge); later calls
  // consume nothing.
  template <typename OnEvent>
  void feed(const char* data, size_t size, OnEvent&& onEvent) {
    while (!finished_) {
      size_t used = step(data, size);
      data += used;
      size -= used;
      if (ready_) {
        ready_ = false;
        finished_ = event_.kind != FrameEvent::Kind::Message && event_.kind != FrameEvent::Kind::Ping;
        onEvent(static_cast<const FrameEvent&>(event_));
        continue;
      }
      if (size == 0) break;
    }
  }

  // True while part of a frame has been read but not all of it.
  bool midFrame() const { return headerHave_ > 0 || payloadLeft_ > 0; }

 private:
  size_t step(const char* data, size_t size);
  size_t takeHeader(const char* data, size_t size);
  size_t takePayload(const char* data, size_t size);
  void headerComplete();
  void finishFrame();
  void fail(FrameEvent::Kind kind);
  size_t headerSize() const;

  unsigned char header_[14] = {};
  size_t headerHave_ = 0;
  uint64_t payloadLeft_ = 0;
  uint64_t payloadSeen_ = 0;
  unsigned opcode_ = 0;
  std::string kept_;  // the unmasked start of the payload (all of it for control frames)
  FrameEvent event_{FrameEvent::Kind::Message, {}, 0};
  bool ready_ = false;
  bool finished_ = false;
};

// One unfragmented, unmasked text frame holding text.
std::string textFrame(std::string_view text);
// A pong answering a ping with this payload.
std::string pongFrame(std::string_view payload);
// A ping with an empty payload.
std::string pingFrame();
// A close frame with a status code and no reason.
std::string closeFrame(uint16_t code);

// RFC 6455's Sec-WebSocket-Accept value for a Sec-WebSocket-Key value.
std::string acceptKey(std::string_view key);

}  // namespace kivo::web
