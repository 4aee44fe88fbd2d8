/*
 * Posts a notification as a broadcast signal on a D-Bus connection. That connection is either the
 * one given at construction or the process's shared session bus, which is obtained at the first
 * post and obtained again after it closes. One mutex serializes posts, covering both the lazy
 * connection and the emit-then-flush pair.
 */
#include "platform/notifications/DistributedNotificationCenter.h"

#include <gio/gio.h>

namespace quillmere::notifications {

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter* center = new DistributedNotificationCenter();  // lives as long as the process
  return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(GDBusConnection* connection)
    : connection_(connection != nullptr ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr), given_(true) {}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  if (connection_ != nullptr) g_object_unref(connection_);
}

bool DistributedNotificationCenter::postNotificationName(const std::string& name,
                                                         const std::optional<std::string>& object,
                                                         bool /*deliverImmediately*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (given_) {
    if (connection_ == nullptr || g_dbus_connection_is_closed(connection_)) return false;
  } else if (connection_ == nullptr || g_dbus_connection_is_closed(connection_)) {
    if (connection_ != nullptr) g_object_unref(connection_);
    // The process's shared session-bus connection.
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection_ == nullptr) return false;
  }
  // GVariant strings must be valid UTF-8, so a name or object that is not is refused before the
  // signal is built.
  if (!g_utf8_validate(name.c_str(), -1, nullptr) || (object && !g_utf8_validate(object->c_str(), -1, nullptr))) {
    return false;
  }
  GError* error = nullptr;
  // A null destination makes this a broadcast signal; the error is cleared unread and only success
  // or failure is reported.
  bool sent = g_dbus_connection_emit_signal(connection_, nullptr, kDistributedNotificationPath,
                                            kDistributedNotificationInterface, kDistributedNotificationMember,
                                            g_variant_new("(ss)", name.c_str(), object ? object->c_str() : ""),
                                            &error);
  g_clear_error(&error);
  if (sent) {
    sent = g_dbus_connection_flush_sync(connection_, nullptr, &error);
    g_clear_error(&error);
  }
  return sent;
}

}  // namespace quillmere::notifications
