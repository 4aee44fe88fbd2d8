/*
 * Shows notices through the org.freedesktop.Notifications service on the session bus and keeps a
 * list of the ones shown. Delivery calls Notify synchronously and records the id it returns;
 * before the first delivery it asks GetCapabilities once to learn whether the body must be
 * escaped. The ActionInvoked and NotificationClosed signals, subscribed in the constructor with
 * the center as user data, look up that list by id, then tell the delegate or drop the entry. The
 * mutex guards the list, the delegate and the cached markup answer, and is released around every
 * bus call and delegate call.
 */
#include "platform/notifications/UserNotificationCenter.h"

#include <gio/gio.h>

#include <algorithm>

namespace quillmere::notifications {
namespace {

constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";
// The action for a click on the notice's body, and the one for its button.
constexpr const char* kBodyAction = "default";
constexpr const char* kButtonAction = "action";
constexpr const char* kReplyAction = "inline-reply";

// Services that understand markup in the body would read "&" and "<" as
// markup; the notice's text is shown as it is.
std::string escapeMarkup(const std::string& text) {
  // Example: "a<b & c" becomes "a&lt;b &amp; c"; every other byte is copied unchanged, so
  // multibyte UTF-8 passes through intact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Matches only signals from the service name, on its path and interface. The center pointer is
// passed as user data with no destroy function, so the center has to outlive the subscription,
// which the destructor ends.
guint subscribe(GDBusConnection* connection, const char* signal, GDBusSignalCallback callback, gpointer self) {
  return g_dbus_connection_signal_subscribe(connection, kServiceName, kServiceInterface, signal, kServicePath,
                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, self, nullptr);
}

// Fire and forget: the notice is gone from our list either way.
void closeOnService(GDBusConnection* connection, guint32 id) {
  // Asynchronous with no callback, so the reply and any error are ignored; a timeout of -1 uses
  // the default.
  g_dbus_connection_call(connection, kServiceName, kServicePath, kServiceInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace

struct UserNotificationCenter::Bus {
  GDBusConnection* connection = nullptr;
  guint actionInvoked = 0;
  guint notificationClosed = 0;
  // Unknown until the first delivery asks GetCapabilities, then kept for the center's life.
  std::optional<bool> bodyMarkup;  // guarded by the center's mutex
};

UserNotificationCenter& UserNotificationCenter::defaultUserNotificationCenter() {
  // Never destroyed: the bus may still call in while the process exits.
  static UserNotificationCenter* center = new UserNotificationCenter;
  return *center;
}

UserNotificationCenter::UserNotificationCenter() : bus_(std::make_unique<Bus>()) {
  // With no session bus the center stays inert: each later call that needs the connection returns
  // early.
  bus_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_->connection == nullptr) return;
  // Subscriptions made from a thread without a context of its own deliver
  // through the default main context, that is, on the main thread.
  bus_->actionInvoked = subscribe(
      bus_->connection, "ActionInvoked",
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        // Signals whose arguments have other types are ignored. The "&s" format borrows the string
        // from parameters, so it is valid during this callback only.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &key);
        static_cast<UserNotificationCenter*>(self)->activate(id, key);
      },
      this);
  bus_->notificationClosed = subscribe(
      bus_->connection, "NotificationClosed",
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        static_cast<UserNotificationCenter*>(self)->closed(id);
      },
      this);
}

UserNotificationCenter::~UserNotificationCenter() {
  if (bus_->connection == nullptr) return;
  g_dbus_connection_signal_unsubscribe(bus_->connection, bus_->actionInvoked);
  g_dbus_connection_signal_unsubscribe(bus_->connection, bus_->notificationClosed);
  g_object_unref(bus_->connection);
}

void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void UserNotificationCenter::deliverNotification(const UserNotification& notification) {
  if (bus_->connection == nullptr) return;

  std::optional<bool> markup;
  guint32 replaces = 0;
  {
    std::lock_guard lock(mutex_);
    markup = bus_->bodyMarkup;
    // The last entry with the same identifier wins, and its service id goes to Notify as the id to
    // replace. Example: a shown notice with id 7 and identifier "dl" makes replaces 7.
    if (notification.identifier) {
      for (const auto& shown : delivered_) {
        if (shown.identifier == notification.identifier) replaces = shown.deliveryId;
      }
    }
  }
  // The lock is not held across this synchronous call: two threads delivering at once may both
  // ask, and both store the same answer.
  if (!markup) {
    GVariant* reply = g_dbus_connection_call_sync(bus_->connection, kServiceName, kServicePath, kServiceInterface,
                                                  "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return;  // no notification service
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    bool hasMarkup = false;
    const gchar* capability = nullptr;
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
      if (g_strcmp0(capability, "body-markup") == 0) hasMarkup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    markup = hasMarkup;
    std::lock_guard lock(mutex_);
    bus_->bodyMarkup = hasMarkup;
  }

  const std::string body = notification.informativeText.value_or("");
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are flat key/label pairs. The body action has an empty label; the button is added only
  // when the notice asks for one, with an empty label when it has no title.
  g_variant_builder_add(&actions, "s", kBodyAction);
  g_variant_builder_add(&actions, "s", "");
  if (notification.hasActionButton) {
    g_variant_builder_add(&actions, "s", kButtonAction);
    g_variant_builder_add(&actions, "s", notification.actionButtonTitle.value_or("").c_str());
  }
  // The program's name is its desktop file's ID (see the header): with it the
  // service shows the application's name and icon and applies its settings.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (const gchar* desktopEntry = g_get_prgname()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktopEntry));
  }
  // Arguments in order: application name, the id to replace, an empty icon, summary, body,
  // actions, hints, and an expire timeout of -1, which leaves the duration to the service. Only
  // the body is escaped, never the title.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", g_get_application_name() ? g_get_application_name() : "", replaces, "",
                    notification.title.value_or("").c_str(), (*markup ? escapeMarkup(body) : body).c_str(),
                    &actions, &hints, -1);
  GVariant* reply =
      g_dbus_connection_call_sync(bus_->connection, kServiceName, kServicePath, kServiceInterface, "Notify",
                                  parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);

  UserNotification shown = notification;
  shown.deliveryId = id;
  shown.activationType = ActivationType::None;
  {
    std::lock_guard lock(mutex_);
    // Drops any entry with the same service id or the same identifier, so each set identifier
    // appears at most once after this.
    std::erase_if(delivered_, [&](const UserNotification& n) {
      return n.deliveryId == id || (notification.identifier && n.identifier == notification.identifier);
    });
    delivered_.push_back(std::move(shown));
  }
  // A service that showed it beside the old one rather than in its place:
  // the old one goes.
  if (replaces != 0 && replaces != id) closeOnService(bus_->connection, replaces);
}

void UserNotificationCenter::removeDeliveredNotification(const UserNotification& notification) {
  guint32 id = notification.deliveryId;
  {
    std::lock_guard lock(mutex_);
    // A notice given without a delivery id is looked up by identifier; as in deliverNotification,
    // the last match wins.
    if (id == 0 && notification.identifier) {
      for (const auto& shown : delivered_) {
        if (shown.identifier == notification.identifier) id = shown.deliveryId;
      }
    }
    // An unknown notice returns without a bus call; a known one leaves the list even if the
    // service never answers the close.
    if (id == 0) return;
    std::erase_if(delivered_, [&](const UserNotification& n) { return n.deliveryId == id; });
  }
  if (bus_->connection == nullptr) return;
  closeOnService(bus_->connection, id);
}

std::vector<UserNotification> UserNotificationCenter::deliveredNotifications() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void UserNotificationCenter::activate(std::uint32_t deliveryId, const std::string& actionKey) {
  std::optional<UserNotification> activated;
  std::shared_ptr<UserNotificationCenterDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    for (const auto& shown : delivered_) {
      if (shown.deliveryId == deliveryId) activated = shown;
    }
    // The delegate is locked to a strong reference under the mutex but called after the mutex is
    // released, so it may call back into the center without deadlock.
    delegate = delegate_.lock();
  }
  // Activations for notices not in the list, such as ones already removed, or with no living
  // delegate, are dropped.
  if (!activated || !delegate) return;
  if (actionKey == kBodyAction) {
    activated->activationType = ActivationType::ContentsClicked;
  } else if (actionKey == kButtonAction && activated->hasActionButton) {
    activated->activationType = ActivationType::ActionButtonClicked;
  } else if (actionKey == kReplyAction) {
    activated->activationType = ActivationType::Replied;
  } else {
    activated->activationType = ActivationType::AdditionalActionClicked;
  }
  delegate->userNotificationCenterDidActivateNotification(*this, *activated);
}

void UserNotificationCenter::closed(std::uint32_t deliveryId) {
  std::lock_guard lock(mutex_);
  // Ids not in the list are ignored, so a close signal for a notice already removed here changes
  // nothing.
  std::erase_if(delivered_, [&](const UserNotification& n) { return n.deliveryId == deliveryId; });
}

}  // namespace quillmere::notifications
