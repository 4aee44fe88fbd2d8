/*
 * Tests the WebSocket frame parser, the frame writer and the handshake helpers. frame() builds
 * client frames byte by byte, and readAll feeds them to a FrameReader with a per-frame and a
 * per-message size cap. Each event has a kind, a message, and for ping and close the reply bytes
 * to send back. The writer tests check that appendFrame, closeFrame and messageFrames produce the
 * exact expected headers.
 */
#include "httpserver/FrameReader.h"
#include "httpserver/Handshake.h"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

using namespace std::literals;

// A client frame: masked with a fixed key unless told otherwise.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string out;
  out.push_back(char(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  // Lengths up to 125 fit the 7-bit field. Up to 0xFFFF the marker 126 is followed by two
  // big-endian bytes, so 300 gives 7E 01 2C. Larger lengths use 127 followed by eight bytes.
  if (n < 126) {
    out.push_back(char(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(char(maskBit | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
  } else {
    out.push_back(char(maskBit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(char(n >> s));
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  // Each payload byte is XORed with key byte i mod 4, which the reader must undo.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? char(payload[i] ^ key[i % 4]) : payload[i]);
  return out;
}

// next advances the view past the bytes it consumes. The loop stops at a close or a protocol
// error, since nothing after them is read.
std::vector<FrameEvent> readAll(std::string bytes, std::size_t maxFrame = 1 << 20, std::size_t maxMessage = 1 << 20) {
  FrameReader reader(maxFrame, maxMessage);
  std::vector<FrameEvent> events;
  std::string_view in = bytes;
  while (auto e = reader.next(in)) {
    events.push_back(std::move(*e));
    if (events.back().kind == FrameEvent::Kind::close || events.back().kind == FrameEvent::Kind::protocolError) break;
  }
  return events;
}

TEST(FrameReader, MaskedUnmaskedAndExtendedLengths) {
  std::string big(70000, 'x');
  std::string mid(300, 'y');
  auto events = readAll(frame(0x81, "hi") + frame(0x81, "plain", false) + frame(0x82, mid) + frame(0x81, big, false));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, WebSocketMessage(TextMessage{"hi"}));
  EXPECT_EQ(events[1].message, WebSocketMessage(TextMessage{"plain"}));
  EXPECT_EQ(std::get<BinaryMessage>(events[2].message).bytes.size(), 300u);
  EXPECT_EQ(std::get<TextMessage>(events[3].message).text, big);
}

// For every prefix shorter than the frame, next returns nothing and leaves the view untouched, so
// the caller can append bytes and try again.
TEST(FrameReader, WaitsForWholeFrames) {
  std::string bytes = frame(0x81, "hello");
  FrameReader reader(1 << 20, 1 << 20);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::string_view part(bytes.data(), n);
    EXPECT_FALSE(reader.next(part));
    EXPECT_EQ(part.size(), n);
  }
  std::string_view all = bytes;
  ASSERT_TRUE(reader.next(all));
  EXPECT_TRUE(all.empty());
}

// Control frames and whole data frames are delivered while a fragmented text is still open. The
// ping's reply is an unmasked pong (8A) with the same payload. The split UTF-8 character is
// accepted, so validity is judged on the joined text, not on each fragment. The pong yields no
// event.
TEST(FrameReader, FragmentsJoinAroundControlAndWholeDataFrames) {
  // "é" (C3 A9) is split across two fragments; a ping and a whole text come
  // between them.
  auto events = readAll(frame(0x01, "a\xC3") + frame(0x89, "p!") + frame(0x81, "whole") + frame(0x00, "\xA9") +
                        frame(0x80, "b") + frame(0x8A, "pong ignored"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, FrameEvent::Kind::ping);
  EXPECT_EQ(events[0].reply, std::string("\x8A\x02p!", 4));
  EXPECT_EQ(events[1].message, WebSocketMessage(TextMessage{"whole"}));
  EXPECT_EQ(events[2].message, WebSocketMessage(TextMessage{"a\xC3\xA9" "b"}));
}

// The first two payload bytes are the big-endian code (03 E8 is 1000) and the rest is the reason.
// Fewer than two bytes give 1005. The echo keeps the first byte 0xC8, reserved bit included, and
// is unmasked.
TEST(FrameReader, CloseGivesMessageAndUnchangedEcho) {
  struct Case {
    std::string payload;
    CloseMessage message;
  } cases[] = {
      {std::string("\x03\xE8" "bye", 5), {1000, "bye"}},
      {"", {1005, "No Status Received"}},
      {"\x03", {1005, "No Status Received"}},
  };
  for (const auto& c : cases) {
    // Reserved bits are kept in the echo.
    auto events = readAll(frame(0xC8, c.payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, FrameEvent::Kind::close);
    EXPECT_EQ(events[0].message, WebSocketMessage(c.message));
    EXPECT_EQ(events[0].reply, frame(0xC8, c.payload, false));
  }
}

TEST(FrameReader, ProtocolErrors) {
  // Length marker 127 followed by eight bytes whose top bit is set.
  std::string longLength("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10);
  std::string cases[] = {
      frame(0x81, "\xC3\x28"),                    // not UTF-8
      frame(0x81, "\xED\xA0\x80"),                // a surrogate
      frame(0x81, "\xC0\xAF"),                    // overlong
      frame(0x88, std::string("\x03\xE8\xFF", 3)),  // close reason not UTF-8
      frame(0x80, "x"),                           // continuation with nothing started
      frame(0x00, "x"),
      frame(0x89, std::string(126, 'p')),         // control frame too long
      frame(0x09, "p"),                           // control frame without FIN
      frame(0x83, "x"),                           // unknown opcode
      frame(0x8B, "x"),
      frame(0x01, "a") + frame(0x01, "b"),        // a second message started
      frame(0x03, "a") + frame(0x80, "b"),        // a fragmented unknown opcode
      longLength,                                 // 64-bit length with its top bit set
  };
  for (const auto& bytes : cases) {
    auto events = readAll(bytes);
    ASSERT_FALSE(events.empty()) << testing::PrintToString(bytes);
    EXPECT_EQ(events.back().kind, FrameEvent::Kind::protocolError) << testing::PrintToString(bytes);
  }
}

// A frame of exactly the cap (100) passes, and 101 fails. The header announcing 2^32 bytes fails
// before any payload arrives. Two 60-byte fragments total 120, which breaks a message cap of 100.
// With a cap of 120 they yield nothing, because the last fragment lacks FIN.
TEST(FrameReader, Caps) {
  EXPECT_EQ(readAll(frame(0x81, std::string(101, 'a')), 100, 1000).back().kind, FrameEvent::Kind::protocolError);
  EXPECT_EQ(readAll(frame(0x81, std::string(100, 'a')), 100, 1000).back().kind, FrameEvent::Kind::message);
  // The cap applies as soon as the length is known.
  EXPECT_EQ(readAll(std::string("\x81\x7F\x00\x00\x00\x01\x00\x00\x00\x00", 10), 100, 1000).back().kind,
            FrameEvent::Kind::protocolError);
  std::string fragments = frame(0x01, std::string(60, 'a')) + frame(0x00, std::string(60, 'a'));
  EXPECT_EQ(readAll(fragments, 100, 100).back().kind, FrameEvent::Kind::protocolError);
  EXPECT_TRUE(readAll(fragments, 100, 120).empty());
}

// appendFrame uses the shortest length form: 125 is 7D, 126 is 7E 00 7E, and 65536 takes the
// eight-byte form. In closeFrame, 03 EA is 1002 and 0x10 is the 2 code bytes plus the 14 reason
// bytes. messageFrames cuts the payload into pieces: the first keeps the opcode without FIN,
// middle pieces are continuations (00), and the last is 80. An empty text is still one frame.
TEST(FrameWriter, ShortestLengthsAndCutting) {
  std::string out;
  appendFrame(out, 0x81, std::string(125, 'a'));
  EXPECT_EQ(out.substr(0, 2), "\x81\x7D");
  out.clear();
  appendFrame(out, 0x81, std::string(126, 'a'));
  EXPECT_EQ(out.substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
  out.clear();
  appendFrame(out, 0x82, std::string(65536, 'a'));
  EXPECT_EQ(out.substr(0, 10), std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10));

  EXPECT_EQ(closeFrame(1002, "Protocol Error"), std::string("\x88\x10\x03\xEAProtocol Error", 18));
  EXPECT_EQ(messageFrames(TextMessage{"abcdefg"}, 3), "\x01\x03" "abc" "\x00\x03" "def" "\x80\x01" "g"sv);
  EXPECT_EQ(messageFrames(TextMessage{"abc"}, 3), "\x81\x03" "abc");
  EXPECT_EQ(messageFrames(TextMessage{""}, 3), std::string("\x81\x00", 2));
  EXPECT_EQ(messageFrames(BinaryMessage{{1, 2}}, 16384), std::string("\x82\x02\x01\x02", 4));
  EXPECT_EQ(messageFrames(CloseMessage{1000, "x"}, 16384), std::string("\x88\x03\x03\xE8x", 5));
}

// A valid key is 24 base64 characters ending in "==". The rejected keys are too short, have one
// pad, have no pad, contain a character outside base64, are too long, or have padding in the
// middle.
TEST(Handshake, AcceptValueAndKeyForm) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(isBase64Of16Bytes("AAAAAAAAAAAAAAAAAAAAAA=="));
  for (std::string bad : {"AAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAA",
                          "AAAAAAAAAAAAAAAAAAAA*A==", "AAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA=A=="})
    EXPECT_FALSE(isBase64Of16Bytes(bad)) << bad;
}

}  // namespace
}  // namespace quillmere::http
