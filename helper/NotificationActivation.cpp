/*
 * Reacts to a clicked notice: an important message opens the link kept in its user info, an update
 * notice launches the main application, and the notice is then removed.
 */
#include "helper/AppDelegate.h"
#include "platform/net/URL.h"
#include "platform/workspace/Workspace.h"

namespace quillmere::helper {

using notifications::ActivationType;

void AppDelegate::handleNotificationActivation(const notifications::UserNotification& notification) {
  if (notification.activationType != ActivationType::ContentsClicked &&
      notification.activationType != ActivationType::ActionButtonClicked) {
    return;  // the notice stays
  }
  if (notification.identifier == kImportantMessageIdentifier) {
    if (notification.userInfo) {
      auto link = notification.userInfo->find(kUrlUserInfoKey);
      if (link != notification.userInfo->end()) {
        // A link that does not parse as a URL opens nothing; the notice is still removed below.
        if (auto url = net::URL::URLWithString(link->second)) workspace::openURL(url->absoluteString());
      }
    }
  } else if (notification.identifier == kUpdateAvailableIdentifier) {
    workspace::launchAppWithBundleIdentifier(kMainApplicationBundleIdentifier);
  }
  notifications::UserNotificationCenter::defaultUserNotificationCenter().removeDeliveredNotification(notification);
}

}  // namespace quillmere::helper
