/*
 * Delivers spooled crash reports to the endpoint. sendPendingReports first prunes the spool, then
 * reads each remaining report oldest first, parses it and posts its envelope through libcurl, and
 * deletes the file according to the answer. It stops at the first transport failure.
 * BackgroundSender runs that loop on its own thread with State shared by the thread and the
 * object: `stop` ends the loop between reports, `abort` cuts a running transfer, and `done` under
 * the mutex tells finish that the thread has ended.
 */
#include "platform/crash/Sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crash/CurlLibrary.h"
#include "platform/crash/Report.h"
#include "platform/crash/Spool.h"

namespace quillmere::crash {
namespace {

// A report is a few kilobytes; anything much larger is not one of ours.
constexpr std::size_t kMaxReportBytes = 1 << 20;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 30;

enum class Outcome { accepted, rejected, deferred, transportFailed };

// 408 and 429 say "not now"; any other 4xx says the report will never be
// taken, so sending it again at every start would only cost time.
Outcome outcomeOfStatus(long status) {
  // For example, 202 is accepted, 404 rejected, and 429, 503 or 301 deferred.
  if (status >= 200 && status < 300) return Outcome::accepted;
  if (status >= 400 && status < 500 && status != 408 && status != 429) return Outcome::rejected;
  return Outcome::deferred;
}

enum class FileState { read, notAReport, unavailable };

// Reads one spool file without following a link or blocking on a special
// file. `unavailable`: gone or not readable just now; left to the spool's
// limits.
FileState readReportFile(int folder, const std::string& name, std::string& text) {
  const Descriptor fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return FileState::unavailable;
  // The size is checked before reading and again while reading, since the file can grow after
  // fstat.
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxReportBytes) return FileState::notAReport;
  text.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return FileState::read;
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileState::unavailable;
    }
    // Going over the limit mid-read also marks the file as not a report, which causes its removal.
    if (text.size() + static_cast<std::size_t>(n) > kMaxReportBytes) return FileState::notAReport;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The response body is thrown away; only the status code matters.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

int abortWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer in progress.
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

Outcome post(const Endpoint& endpoint, const std::string& body, const std::atomic<bool>& abort) {
  // Without libcurl nothing can be sent; the reports wait for a later start.
  const CurlFunctions* api = loadCurl();
  if (!api) return Outcome::transportFailed;
  CURL* curl = api->easyInit();
  if (!curl) return Outcome::transportFailed;

  const std::string url = endpoint.envelopeUrl();
  const std::string userAgent = clientIdentifier();
  const std::string auth = "X-Sentry-Auth: " + authHeaderValue(endpoint);
  curl_slist* headers = nullptr;
  headers = api->slistAppend(headers, "Content-Type: application/x-sentry-envelope");
  headers = api->slistAppend(headers, auth.c_str());

  api->easySetopt(curl, CURLOPT_URL, url.c_str());
  // No signals are used for timeouts, which keeps this usable on a thread other than the main one.
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, redirects included.
  api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
  api->easySetopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  api->easySetopt(curl, CURLOPT_POST, 1L);
  api->easySetopt(curl, CURLOPT_POSTFIELDS, body.data());
  api->easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  api->easySetopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  // Progress reporting must be switched on, or the abort callback is never called.
  api->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  api->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenAsked);
  api->easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));

  const CURLcode result = api->easyPerform(curl);
  long status = 0;
  // A status is read only when the transfer completed; otherwise it stays 0 and transportFailed is
  // returned.
  if (result == CURLE_OK) api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->slistFreeAll(headers);
  api->easyCleanup(curl);

  if (result != CURLE_OK) return Outcome::transportFailed;
  return outcomeOfStatus(status);
}

}  // namespace

SendSummary sendPendingReports(const Endpoint& endpoint, int folder, const std::atomic<bool>& stop,
                               const std::atomic<bool>& abort) {
  SendSummary summary;
  const SpoolContents contents = pruneSpool(folder, stop);
  summary.pruned = contents.removed;
  const auto remove = [&](const std::string& name) { ::unlinkat(folder, name.c_str(), 0); };

  for (const std::string& name : contents.reports) {
    if (stop.load()) break;
    std::string text;
    const FileState state = readReportFile(folder, name, text);
    // A file that cannot be opened or read now is left in place for a later run.
    if (state == FileState::unavailable) continue;
    // A file that is too large skips parsing and is treated like one that fails to parse.
    const auto report = state == FileState::read ? parseReport(text) : std::nullopt;
    if (!report) {
      // A report is renamed into place only once complete, so this one
      // never will be.
      remove(name);
      ++summary.malformed;
      continue;
    }
    switch (post(endpoint, makeEnvelope(*report, endpoint), abort)) {
      case Outcome::accepted:
        remove(name);
        ++summary.accepted;
        break;
      case Outcome::rejected:
        remove(name);
        ++summary.rejected;
        break;
      case Outcome::deferred:
        ++summary.deferred;
        break;
      case Outcome::transportFailed:
        summary.transportFailed = true;
        // Without any answer, later reports would very likely fail the same way, so the remaining
        // ones are left untouched.
        return summary;
    }
  }
  return summary;
}

struct BackgroundSender::State {
  Endpoint endpoint;
  Descriptor folder;
  std::atomic<bool> stop{false};
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
};

BackgroundSender::BackgroundSender(Endpoint endpoint, Descriptor folder) : state_(std::make_shared<State>()) {
  state_->endpoint = std::move(endpoint);
  state_->folder = std::move(folder);
  // The thread holds the state too, so it may outlive this object when a
  // send is abandoned at close.
  thread_ = std::thread([state = state_] {
    sendPendingReports(state->endpoint, state->folder.get(), state->stop, state->abort);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->doneChanged.notify_all();
  });
}

BackgroundSender::~BackgroundSender() { finish(std::chrono::seconds(2)); }

bool BackgroundSender::waitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate returns true at once if the thread has already finished, and it guards against
  // spurious wakeups.
  return state_->doneChanged.wait_for(lock, timeout, [&] { return state_->done; });
}

void BackgroundSender::finish(std::chrono::milliseconds timeout) {
  // After a join or detach the thread is no longer joinable, so the destructor's call after an
  // explicit finish does nothing.
  if (!thread_.joinable()) return;
  state_->stop = true;
  if (waitUntilDone(timeout)) {
    thread_.join();
  } else {
    state_->abort = true;
    // The detached thread still owns State through its copy, so the descriptor and flags remain
    // valid until it ends.
    thread_.detach();
  }
}

}  // namespace quillmere::crash
