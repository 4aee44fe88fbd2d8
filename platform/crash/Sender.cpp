#include "platform/crash/Sender.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crash/CurlLibrary.h"
#include "platform/crash/Report.h"

namespace quillmere::crash {
namespace {

namespace fs = std::filesystem;

// A report is a few kilobytes; anything much larger is not one of ours.
constexpr std::uintmax_t kMaxReportBytes = 1 << 20;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTransferTimeoutSeconds = 30;

enum class Outcome { accepted, refused, transportFailed, notAReport };

std::optional<std::string> readSmallFile(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxReportBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

int abortWhenAsked(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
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
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
  api->easySetopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  api->easySetopt(curl, CURLOPT_POST, 1L);
  api->easySetopt(curl, CURLOPT_POSTFIELDS, body.data());
  api->easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  api->easySetopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  api->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  api->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenAsked);
  api->easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&abort));

  const CURLcode result = api->easyPerform(curl);
  long status = 0;
  if (result == CURLE_OK) api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->slistFreeAll(headers);
  api->easyCleanup(curl);

  if (result != CURLE_OK) return Outcome::transportFailed;
  return status >= 200 && status < 300 ? Outcome::accepted : Outcome::refused;
}

Outcome sendOne(const Endpoint& endpoint, const fs::path& file, const std::atomic<bool>& abort) {
  const auto text = readSmallFile(file);
  if (!text) return Outcome::notAReport;
  const auto report = parseReport(*text);
  if (!report) return Outcome::notAReport;
  const Outcome outcome = post(endpoint, makeEnvelope(*report, endpoint), abort);
  if (outcome == Outcome::accepted) {
    std::error_code ec;
    fs::remove(file, ec);
  }
  return outcome;
}

}  // namespace

SendSummary sendPendingReports(const Endpoint& endpoint, const fs::path& folder, const std::atomic<bool>& stop,
                               const std::atomic<bool>& abort) {
  SendSummary summary;
  std::vector<fs::path> reports;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Only finished reports: a ".tmp" file is one that a crashing process
    // did not get to complete.
    if (it->path().extension() == ".crash" && it->symlink_status(ec).type() == fs::file_type::regular) {
      reports.push_back(it->path());
    }
  }
  std::sort(reports.begin(), reports.end());

  for (const auto& file : reports) {
    if (stop.load()) break;
    switch (sendOne(endpoint, file, abort)) {
      case Outcome::accepted: ++summary.accepted; break;
      case Outcome::refused: ++summary.refused; break;
      case Outcome::notAReport: break;
      case Outcome::transportFailed: summary.transportFailed = true; return summary;
    }
  }
  return summary;
}

struct BackgroundSender::State {
  Endpoint endpoint;
  fs::path folder;
  std::atomic<bool> stop{false};
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
};

BackgroundSender::BackgroundSender(Endpoint endpoint, fs::path folder) : state_(std::make_shared<State>()) {
  state_->endpoint = std::move(endpoint);
  state_->folder = std::move(folder);
  // The thread holds the state too, so it may outlive this object when a
  // send is abandoned at close.
  thread_ = std::thread([state = state_] {
    sendPendingReports(state->endpoint, state->folder, state->stop, state->abort);
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->doneChanged.notify_all();
  });
}

BackgroundSender::~BackgroundSender() { finish(std::chrono::seconds(2)); }

bool BackgroundSender::waitUntilDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->doneChanged.wait_for(lock, timeout, [&] { return state_->done; });
}

void BackgroundSender::finish(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return;
  state_->stop = true;
  if (waitUntilDone(timeout)) {
    thread_.join();
  } else {
    state_->abort = true;
    thread_.detach();
  }
}

}  // namespace quillmere::crash
