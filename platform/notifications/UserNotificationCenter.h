// User notifications on the Desktop Notifications service
// (org.freedesktop.Notifications on the session bus).
//
// A delivered notice shows its title and text; a click on its body and, when
// it has one, a click on its action button come back to the center's
// delegate on the main thread. A notice delivered with the identifier of one
// still shown takes its place. With no notification service on the bus,
// deliveries are dropped silently.
//
// Notices name the application by g_get_application_name() and, through the
// "desktop-entry" hint, by g_get_prgname(): a program that sends notices sets
// its prgname to its desktop file's ID, as GLib applications do.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::notifications {

// How the user activated a notice.
enum class ActivationType {
  None = 0,
  ContentsClicked = 1,          // a click on the notice's body
  ActionButtonClicked = 2,      // a click on its action button
  Replied = 3,                  // an inline reply was sent
  AdditionalActionClicked = 4,  // any other action the service reports
};

struct UserNotification {
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> informativeText;
  bool hasActionButton = false;
  std::optional<std::string> actionButtonTitle;
  // Kept by the center beside the notice; never sent to the service.
  std::optional<std::map<std::string, std::string>> userInfo;
  // Set by the center: how the notice was activated, and the service's id
  // of the notice (0 before delivery).
  ActivationType activationType = ActivationType::None;
  std::uint32_t deliveryId = 0;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
 public:
  // On the main thread, for each activation of a delivered notice.
  virtual void userNotificationCenterDidActivateNotification(UserNotificationCenter& center,
                                                             const UserNotification& notification) = 0;

 protected:
  ~UserNotificationCenterDelegate() = default;
};

class UserNotificationCenter {
 public:
  static UserNotificationCenter& defaultUserNotificationCenter();

  // The delegate is held weakly. Activations reach it through the default
  // main context, which the main loop runs on the main thread.
  void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);

  // Shows the notice now. Any thread; returns once the service has answered.
  void deliverNotification(const UserNotification& notification);
  // Takes a delivered notice away (by its delivery, or else by identifier).
  void removeDeliveredNotification(const UserNotification& notification);
  // The notices delivered and not yet removed or closed by the service.
  std::vector<UserNotification> deliveredNotifications() const;

  UserNotificationCenter(const UserNotificationCenter&) = delete;
  UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

 private:
  UserNotificationCenter();
  ~UserNotificationCenter();
  struct Bus;
  void activate(std::uint32_t deliveryId, const std::string& actionKey);
  void closed(std::uint32_t deliveryId);

  mutable std::mutex mutex_;
  std::weak_ptr<UserNotificationCenterDelegate> delegate_;
  std::vector<UserNotification> delivered_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace quillmere::notifications
