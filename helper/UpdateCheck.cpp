/*
 * Fetches the update feed and turns each response into at most one notice. checkForUpdates sends a
 * request that skips the local cache; the completion parses the JSON and compares its date texts
 * with the stored LastUpdateSeen text. On first run it only stores a date one day ahead. Later, a
 * newer message takes precedence over a newer dictionary update, and the shown item's date becomes
 * the stored one.
 */
#include <nlohmann/json.hpp>

#include "helper/AppDelegate.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/LocalizedString.h"
#include "platform/preferences/Preferences.h"

namespace quillmere::helper {
namespace {

using Json = nlohmann::json;
using notifications::UserNotification;
using notifications::UserNotificationCenter;

// A message counts only when every value in it is a text.
bool isObjectOfTexts(const Json& value) {
  if (!value.is_object()) return false;
  for (const auto& [key, item] : value.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

std::optional<std::string> textFor(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Each caller checks isObjectOfTexts on this object first, so the value here is a text and get
  // does not throw.
  return found->get<std::string>();
}

}  // namespace

std::string firstRunLastUpdateSeen(std::chrono::system_clock::time_point now) {
  DateFormatter formatter;
  formatter.setDateFormat("yyyy-MM-dd");
  // One day ahead, so a feed entry dated today or tomorrow is not newer than the stored text and
  // shows nothing on the next checks.
  return formatter.stringFromDate(now + std::chrono::seconds(86400));
}

void AppDelegate::checkForUpdates() {
  auto url = net::URL::URLWithString(environment_.feedBaseUrl + "mac-2/latest");
  if (!url) return;
  net::URLRequest request{*url, net::CachePolicy::ReloadIgnoringLocalCacheData, std::chrono::seconds(60)};
  net::URLSession::sharedSession().dataTaskWithRequest(std::move(request), &AppDelegate::handleUpdateFeedResponse).resume();
}

void AppDelegate::handleUpdateFeedResponse(std::optional<net::Data> data, std::optional<net::HTTPURLResponse>,
                                           std::optional<Error> error) {
  // The status is not looked at: any body that came without an error counts.
  if (!data || error) return;
  // Malformed JSON gives a discarded value instead of an exception.
  const Json document = Json::parse(data->begin(), data->end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return;

  auto& defaults = preferences::UserDefaults::standardUserDefaults();
  const std::string stored = defaults.stringForKey(kLastUpdateSeenKey).value_or("");
  if (stored.empty()) {
    defaults.setObject(preferences::Value(firstRunLastUpdateSeen(std::chrono::system_clock::now())),
                       kLastUpdateSeenKey);
    // Nothing is delivered on this response, even when the feed holds news.
    return;
  }
  // Plain text order, byte by byte: for zero-padded dates, date order.
  auto isNewer = [&stored](const std::string& text) { return text.compare(stored) > 0; };
  auto& center = UserNotificationCenter::defaultUserNotificationCenter();

  if (auto message = document.find("message"); message != document.end() && isObjectOfTexts(*message)) {
    const std::optional<std::string> when = textFor(*message, "when");
    // A message without a when, or one not newer, falls through to the update check below.
    if (when && isNewer(*when)) {
      UserNotification notice;
      notice.identifier = kImportantMessageIdentifier;
      notice.title = textFor(*message, "title");
      notice.informativeText = textFor(*message, "text");
      const auto button = textFor(*message, "button");
      const auto url = textFor(*message, "url");
      // The action button appears only with both a title and a link; otherwise a click on the body
      // finds no url key and just removes the notice.
      if (button && url) {
        notice.hasActionButton = true;
        notice.actionButtonTitle = *button;
        notice.userInfo = std::map<std::string, std::string>{{kUrlUserInfoKey, *url}};
      }
      center.deliverNotification(notice);
      // Storing the message's date also hides any update dated up to it on later checks.
      defaults.setObject(preferences::Value(*when), kLastUpdateSeenKey);
      return;
    }
  }

  // Reached when the message is absent, has a value that is not a text, or is not newer.
  if (auto updated = document.find("updated");
      updated != document.end() && updated->is_string() && isNewer(updated->get<std::string>())) {
    UserNotification notice;
    notice.identifier = kUpdateAvailableIdentifier;
    notice.title = localizedString("Quillmere Updates Available", "notification heading");
    notice.informativeText =
        localizedString("Update to the latest version of your installed dictionaries.", "notification text");
    notice.hasActionButton = true;
    notice.actionButtonTitle = localizedString("Update", "notification button");
    center.deliverNotification(notice);
    defaults.setObject(preferences::Value(updated->get<std::string>()), kLastUpdateSeenKey);
  }
}

}  // namespace quillmere::helper
