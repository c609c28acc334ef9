// The client-frame reader and the server's frame encoders.
#include <gtest/gtest.h>

#include <vector>

#include "app/web/ws/frame.hpp"
#include "support/ws_raw.hpp"

using kivo::web::FrameEvent;
using kivo::web::FrameReader;
using namespace kivo::testing;

namespace {

struct Seen {
  FrameEvent::Kind kind;
  std::string payload;
  uint64_t length;
};

// Feeds bytes in pieces of the given size and records every event.
std::vector<Seen> read(const std::string& bytes, size_t piece) {
  FrameReader reader;
  std::vector<Seen> seen;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    std::string chunk = bytes.substr(i, piece);
    reader.feed(chunk.data(), chunk.size(), [&](const FrameEvent& e) {
      seen.push_back({e.kind, std::string(e.payload), e.length});
    });
  }
  return seen;
}

}  // namespace

TEST(WsFrameReader, FramesAreFoundWhateverThePiecesTheyArriveIn) {
  std::string medium(300, 'm'), large(70000, 'L');
  std::string stream = clientFrame(kTextOp, ".") + clientFrame(kPingOp, "hi") +
                       clientFrame(kBinaryOp, medium) + clientFrame(kPongOp, "ignored") +
                       clientFrame(kContinuationOp, large) + clientFrame(kTextOp, "") +
                       clientFrame(kCloseOp, "");
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    std::vector<Seen> seen = read(stream, piece);
    ASSERT_EQ(seen.size(), 6u) << piece;
    EXPECT_EQ(seen[0].kind, FrameEvent::Kind::Message);
    EXPECT_EQ(seen[0].payload, ".");
    EXPECT_EQ(seen[1].kind, FrameEvent::Kind::Ping);
    EXPECT_EQ(seen[1].payload, "hi");
    EXPECT_EQ(seen[2].length, 300u);
    EXPECT_EQ(seen[2].payload, "mm");  // a message's payload is only looked at for "."
    EXPECT_EQ(seen[3].length, 70000u);
    EXPECT_EQ(seen[4].length, 0u);
    EXPECT_EQ(seen[5].kind, FrameEvent::Kind::Close);
  }
}

TEST(WsFrameReader, ProtocolViolationsEndTheStream) {
  const std::pair<const char*, std::string> cases[] = {
      {"unmasked", clientFrame(kTextOp, ".", true, false)},
      {"reserved bit", std::string("\xC1\x80\0\0\0\0", 6)},
      {"reserved opcode", clientFrame(3, "x")},
      {"fragmented ping", clientFrame(kPingOp, "x", false)},
      {"ping over 125 bytes", clientFrame(kPingOp, std::string(126, 'p'))},
  };
  for (const auto& [what, frame] : cases) {
    std::vector<Seen> seen = read(frame + clientFrame(kTextOp, "."), 1);
    ASSERT_EQ(seen.size(), 1u) << what;
    EXPECT_EQ(seen[0].kind, FrameEvent::Kind::ProtocolError) << what;
  }
}

TEST(WsFrameReader, TheLengthLimitIsJudgedOnTheAnnouncement) {
  std::vector<Seen> over = read(clientFrameHeader(kBinaryOp, kivo::web::kMaxFramePayload + 1), 1);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].kind, FrameEvent::Kind::TooLarge);
  EXPECT_TRUE(read(clientFrameHeader(kBinaryOp, kivo::web::kMaxFramePayload), 1).empty());
}

TEST(WsFrameReader, MidFrameTellsAnAbruptEndFromAClean) {
  FrameReader reader;
  std::string frame = clientFrame(kTextOp, "abc");
  auto ignore = [](const FrameEvent&) {};
  reader.feed(frame.data(), 3, ignore);
  EXPECT_TRUE(reader.midFrame());
  reader.feed(frame.data() + 3, frame.size() - 3, ignore);
  EXPECT_FALSE(reader.midFrame());
}

TEST(WsFrames, ServerFramesAreUnmaskedAndFinal) {
  EXPECT_EQ(kivo::web::textFrame("."), std::string("\x81\x01.", 3));
  EXPECT_EQ(kivo::web::closeFrame(1002), std::string("\x88\x02\x03\xEA", 4));
  EXPECT_EQ(kivo::web::pongFrame("hi"), std::string("\x8A\x02hi", 4));
  std::string big = kivo::web::textFrame(std::string(70000, 'x'));
  EXPECT_EQ(big.substr(0, 10), std::string("\x81\x7F\0\0\0\0\0\x01\x11\x70", 10));
  EXPECT_EQ(kivo::web::textFrame(std::string(300, 'x')).substr(0, 4), std::string("\x81\x7E\x01\x2C", 4));
  // RFC 6455's example key and answer.
  EXPECT_EQ(kivo::web::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
