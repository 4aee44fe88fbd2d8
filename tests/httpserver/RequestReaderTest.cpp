/*
 * Runs the request-reading and response-writing helpers directly on fixed byte strings, with no
 * socket involved. readRequestHead gives a status, a consumed count and the parsed Request.
 * normalizePath, bodyFraming, keepsAlive and connectionValues then work from Request fields.
 * withHeaders builds a Request with only its version and headers set, so the framing and
 * keep-alive rules can be tried one header list at a time. ChunkedBodyReader is fed in pieces and
 * reports done or failed, and appendResponse writes a Response out as bytes.
 */
#include "httpserver/RequestReader.h"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

using Status = HeadResult::Status;
using namespace std::string_literals;

TEST(RequestHead, ReadsLineHeadersAndDecodedPath) {
  // The leading blank line is skipped and the lowercase method comes out uppercased. The target
  // stays raw, while the path is percent-decoded (%62 gives the b seen in the expected path) and
  // then has its dots resolved. The query keeps its escapes. The trailing space after the version
  // is dropped. The tab-led line is folded into X-Two with one space.
  std::string bytes =
      "\r\n  get /a/%62/./c/../d?x=%41&y HTTP/1.1 \r\nHost: h\r\nX-Two:  a b \r\n\tfolded\r\n\r\nrest";
  auto r = readRequestHead(bytes, 16384);
  ASSERT_EQ(r.status, Status::complete);
  // consumed reaches through the blank line, so the bytes after the head are left for a body or
  // the next request.
  EXPECT_EQ(bytes.substr(r.consumed), "rest");
  EXPECT_EQ(r.request.method, "GET");
  EXPECT_EQ(r.request.target, "/a/%62/./c/../d?x=%41&y");
  EXPECT_EQ(r.request.path, "/a/b/d");
  EXPECT_EQ(r.request.query, "x=%41&y");
  EXPECT_EQ(r.request.version, "HTTP/1.1");
  ASSERT_EQ(r.request.headers.size(), 2u);
  // Header lookup ignores the case of the name.
  EXPECT_EQ(r.request.header("host"), "h");
  EXPECT_EQ(r.request.header("X-TWO"), "a b folded");
  EXPECT_FALSE(r.request.header("Missing"));
}

TEST(RequestHead, StatusByInput) {
  // Missing end gives needMore, and bare LF line ends are accepted. A first line with fewer than
  // three parts is malformed. A head made only of blank lines still waits for a request line. A
  // header line with no colon, a space before the colon, or a fold with nothing to fold into is
  // malformed. Past the cap of 100 the answer is tooLarge, whether the head has ended or not.
  struct Case {
    std::string bytes;
    std::size_t cap;
    Status status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", 100, Status::needMore},
      {"GET / HTTP/1.1\nHost: x\n\n", 100, Status::complete},
      {"GET /\r\n\r\n", 100, Status::malformed},
      {"GET\r\n\r\n", 100, Status::malformed},
      {"\r\n\r\n\r\n", 100, Status::needMore},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 100, Status::malformed},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", 100, Status::malformed},
      {"GET / HTTP/1.1\r\n folded first\r\n\r\n", 100, Status::malformed},
      {"GET / HTTP/1.1\r\nA: " + std::string(200, 'a') + "\r\n\r\n", 100, Status::tooLarge},
      {"GET / HTTP/1.1\r\nA: " + std::string(200, 'a'), 100, Status::tooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(readRequestHead(c.bytes, c.cap).status, c.status) << c.bytes;
}

// Every control character but horizontal tab refuses a head when it is in a
// header value, a first line or a folded one; every other byte is kept.
TEST(RequestHead, ControlCharactersInHeaderValues) {
  for (int code = 0; code < 256; ++code) {
    const char c = char(code);
    if (c == '\n') continue;  // ends the line
    // DEL counts as a control byte along with everything below space except tab. Bytes 0x80 and up
    // count as ordinary.
    const bool control = (code < 0x20 && c != '\t') || code == 0x7f;
    const std::string inside = "a"s + c + "b";
    for (const std::string& bytes : {"GET / HTTP/1.1\r\nConnection: " + inside + "\r\n\r\n",
                                     "GET / HTTP/1.1\r\nConnection: x,\r\n " + inside + "\r\n\r\n"}) {
      SCOPED_TRACE(code);
      auto r = readRequestHead(bytes, 100);
      ASSERT_EQ(r.status, control ? Status::badValue : Status::complete);
      if (!control) {
        // Accepted bytes pass through untouched, so the whole a?b run is found inside the value.
        EXPECT_NE(r.request.header("Connection")->find(inside), std::string_view::npos);
      }
    }
  }
  // At the edges of a value: a CR before the line's own, a NUL first.
  for (std::string bytes : {"GET / HTTP/1.1\r\nA: b\r\r\n\r\n"s, "GET / HTTP/1.1\r\nA: \0b\r\n\r\n"s,
                            "GET / HTTP/1.1\nA: b\r\r\n\n"s}) {
    // The third head ends its lines with bare LF, yet the CR CR LF on the value line still leaves
    // one CR in the value.
    EXPECT_EQ(readRequestHead(bytes, 100).status, Status::badValue) << bytes;
  }
}

TEST(RequestHead, ThirdPartIsTheRestOfTheLine) {
  // Runs of spaces split off the method and target, but the version takes everything after them,
  // so "HTTP/1.1 extra" is kept whole.
  auto r = readRequestHead("GET   /x   HTTP/1.1 extra\r\n\r\n", 100);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.request.target, "/x");
  EXPECT_EQ(r.request.version, "HTTP/1.1 extra");
}

TEST(NormalizePath, DecodesThenResolvesDots) {
  // Empty becomes "/", doubled slashes collapse, a trailing slash is kept, and ".." above the root
  // is dropped. Escaped dots are decoded before resolving, so /a/%2e%2E/b gives /b. Bad or cut-off
  // escapes stay literal, an escaped slash becomes a real separator, and letter case is kept.
  std::pair<std::string, std::string> cases[] = {
      {"/", "/"},         {"", "/"},           {"/a//b", "/a/b"},       {"/a/b/", "/a/b/"},
      {"/../../a", "/a"}, {"/a/%2e%2E/b", "/b"}, {"/a/..", "/"},       {"/%zz%4", "/%zz%4"},
      {"/a%2Fb", "/a/b"}, {"/a/./", "/a/"},     {"/A/Play/Abc", "/A/Play/Abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizePath(in), out) << in;
}

Request withHeaders(std::string version, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.version = std::move(version);
  r.headers = std::move(headers);
  return r;
}

TEST(BodyFraming, ByHeaders) {
  using K = BodyFraming::Kind;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    K kind;
    std::uint64_t length;
  } cases[] = {
      {{}, K::none, 0},
      {{{"content-length", "12"}}, K::length, 12},
      {{{"Content-Length", "0"}}, K::length, 0},
      {{{"Content-Length", "-1"}}, K::invalid, 0},
      {{{"Content-Length", "1x"}}, K::invalid, 0},
      {{{"Content-Length", ""}}, K::invalid, 0},
      {{{"Content-Length", "99999999999999999999999"}}, K::invalid, 0},
      {{{"Content-Length", "3"}, {"Content-Length", "4"}}, K::invalid, 0},
      {{{"Transfer-Encoding", "Chunked"}}, K::chunked, 0},
      {{{"Transfer-Encoding", "gzip, chunked"}}, K::invalid, 0},
      {{{"Transfer-Encoding", "identity"}}, K::invalid, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, K::invalid, 0},
  };
  for (const auto& c : cases) {
    auto f = bodyFraming(withHeaders("HTTP/1.1", c.headers));
    EXPECT_EQ(f.kind, c.kind);
    // length is compared only for K::length; other kinds may carry any length.
    if (c.kind == K::length) {
      EXPECT_EQ(f.length, c.length);
    }
  }
}

TEST(KeepAlive, ByVersionAndConnectionValues) {
  struct Case {
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    bool keeps;
  } cases[] = {
      {"HTTP/1.1", {}, true},
      {"HTTP/1.1", {{"Connection", "Close"}}, false},
      {"HTTP/1.1", {{"Connection", "keep-alive"}, {"connection", " x , close"}}, false},
      {"HTTP/1.0", {}, false},
      {"HTTP/1.0", {{"Connection", "Keep-Alive"}}, true},
      {"http/1.1", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsAlive(withHeaders(c.version, c.headers)), c.keeps);
  // Values from every Connection header are split on commas, trimmed of spaces and tabs, and
  // emptied items are dropped; case is kept.
  EXPECT_EQ(connectionValues(withHeaders("HTTP/1.1", {{"Connection", " a ,, B\t"}, {"Connection", "c"}})),
            (std::vector<std::string>{"a", "B", "c"}));
}

TEST(ChunkedBody, DecodesAcrossSplitsAndKeepsUpToTheLimit) {
  std::string bytes = "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // Fed one byte at a time, the body and the end come out the same.
  ChunkedBodyReader reader(100, 100);
  std::string body;
  std::size_t used = 0;
  while (!reader.done() && used < bytes.size()) used += reader.feed(std::string_view(bytes).substr(used, 1), &body, 8);
  EXPECT_TRUE(reader.done());
  EXPECT_EQ(body, "hello wo");
  EXPECT_EQ(reader.bodyBytes(), 11u);
  EXPECT_EQ(bytes.substr(used), "NEXT");
}

TEST(ChunkedBody, RefusesBadInput) {
  // The refused inputs are: a size that is not hex, chunk data not followed by CRLF, 17 hex digits
  // (more than 64 bits), a 200-digit size line that never ends, and a trailer longer than the
  // reader allows.
  for (std::string bad : std::vector<std::string>{"x\r\n", "5\r\nhelloX\r\n", "FFFFFFFFFFFFFFFFF\r\n", std::string(200, '1'),
                          "0\r\nT: " + std::string(200, 'a') + "\r\n\r\n"}) {
    ChunkedBodyReader reader(100, 100);
    reader.feed(bad, nullptr, 0);
    EXPECT_TRUE(reader.failed()) << bad;
  }
}

TEST(ResponseBytes, HeaderOrderJoiningAndAddedHeaders) {
  Response r;
  r.headers = {{"b-lower", {"1"}},     {"X-Multi", {"a", "b"}}, {"Set-Cookie", {"s=1", "t=2"}},
               {"Alpha", {"z"}},       {"Empty", {}},           {"content-type", {"text/a", "text/b"}}};
  std::string out;
  appendResponse(out, r, "keep-alive, X");
  // Lines are sorted by name in byte order, so uppercase names come first and the added Connection
  // and Content-Length fall in place. X-Multi's values are joined with ", ", while Set-Cookie and
  // content-type get one line per value. A header with no values is omitted. Default status is 200
  // OK, and an empty body gives Content-Length 0.
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\n"
            "Alpha: z\r\n"
            "Connection: keep-alive, X\r\n"
            "Content-Length: 0\r\n"
            "Set-Cookie: s=1\r\nSet-Cookie: t=2\r\n"
            "X-Multi: a, b\r\n"
            "b-lower: 1\r\n"
            "content-type: text/a\r\ncontent-type: text/b\r\n"
            "\r\n");

  Response own;
  own.status = 404;
  own.reason = "Not Found";
  own.headers = {{"connection", {"close"}}, {"Content-Length", {"7"}}};
  own.body = "abc";
  out.clear();
  appendResponse(out, own, "keep-alive");
  // A connection header of the response's own, in any case, replaces the passed connection value.
  // A caller's Content-Length of 7 is written as given, even though the body is 3 bytes.
  EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nconnection: close\r\n\r\nabc");
}

}  // namespace
}  // namespace quillmere::http
