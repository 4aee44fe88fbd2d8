// A small HTTP/1.1 server on loopback that stands in for the pronunciation
// audio host in tests and benchmarks. Each request is answered by the rule
// whose path prefix is the longest one the request's target starts with
// (404 when none matches): a real file, an error status, a body that
// dribbles, a body that stalls, a connection that is reset, or no answer at
// all. Rules may be set and replaced while it runs, from any thread.
// Connections are kept alive after every complete answer.
//
// Audio URLs are "<base>v2/<first two characters of the hash>/<the rest>.m4a",
// so a rule for "/v2/ab/" serves every hash that starts with "ab".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::testing {

// How the host answers a request.
struct Reply {
  // What happens once the part of the body to send has gone out.
  enum class Then {
    Finish,  // the answer is complete; the connection waits for the next request
    Stall,   // nothing more is sent; the connection stays open until the client leaves
    Reset,   // the connection is reset (TCP RST)
  };

  // The status of the head; 0: no head (and no body) at all.
  int status = 200;
  std::string body;
  // The head announces the body's length ("Content-Length"). Without it the
  // answer says "Connection: close" and its body ends with the connection.
  bool announceLength = true;
  // 0: the body goes out at once; else in pieces of this many bytes, one
  // every `every`.
  std::size_t pieceBytes = 0;
  std::chrono::milliseconds every{0};
  // How many bytes of the body are sent before `then`; all when larger.
  std::size_t sentBytes = static_cast<std::size_t>(-1);
  Then then = Then::Finish;

  // 200 with body, all at once.
  static Reply file(std::string body);
  // An error status (404, 500, ...) with an empty body.
  static Reply error(int status);
  // 200 with body, pieceBytes bytes every `every`.
  static Reply dribble(std::string body, std::size_t pieceBytes, std::chrono::milliseconds every);
  // 200 announcing body's whole length, then its first sentBytes bytes,
  // then nothing.
  static Reply stall(std::string body, std::size_t sentBytes = 0);
  // The request is read and never answered.
  static Reply silence();
  // The connection is reset: at once when body is empty; else after a 200
  // head announcing body's length and its first sentBytes bytes.
  static Reply reset(std::string body = {}, std::size_t sentBytes = 0);
};

class AudioHost {
 public:
  // Listens on 127.0.0.1 at `port` (a free one when 0) with no rule yet.
  explicit AudioHost(std::uint16_t port = 0);
  // Serves body at path (for example "/v2/ab/cdef.m4a").
  AudioHost(std::string path, std::string body, std::uint16_t port = 0);
  // Stops at once, closing every connection.
  ~AudioHost();
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;

  // Answers the requests whose target starts with pathPrefix as reply says,
  // replacing the rule of the same prefix. Rules apply to requests that
  // arrive after the call.
  void serve(std::string pathPrefix, Reply reply);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string baseUrl() const;

  // Request targets received, in order: the newest kRecordedTargets of them.
  static constexpr std::size_t kRecordedTargets = 10000;
  std::vector<std::string> targets() const;
  // Requests received since the start, all of them.
  std::size_t requestCount() const;
  // Waits until at least count requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted since the start, and those open now.
  std::size_t connectionsAccepted() const;
  std::size_t openConnections() const;
  // Answers of the rule for pathPrefix that have begun and not ended: still
  // sending, stalled or silent, on a connection the client has not closed.
  std::size_t answersInProgress(const std::string& pathPrefix) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of a file under tests/fixtures.
std::string fixture(const std::string& name);

}  // namespace quillmere::testing
