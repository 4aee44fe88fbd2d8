// Notifications posted to every interested program of the session: a
// broadcast D-Bus signal on the session bus.
//   path       /io/quillmere/DistributedNotificationCenter
//   interface  io.quillmere.DistributedNotificationCenter
//   member     NotificationPosted
//   arguments  (name s, object s); a missing object is sent as "".
#pragma once

#include <mutex>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace quillmere::notifications {

inline constexpr const char* kDistributedNotificationPath = "/io/quillmere/DistributedNotificationCenter";
inline constexpr const char* kDistributedNotificationInterface = "io.quillmere.DistributedNotificationCenter";
inline constexpr const char* kDistributedNotificationMember = "NotificationPosted";

class DistributedNotificationCenter {
 public:
  // The process's center, on the session bus of DBUS_SESSION_BUS_ADDRESS.
  static DistributedNotificationCenter& defaultCenter();

  // A center that posts on the given bus connection (kept referenced). A
  // service posts on the connection that owns its bus name, so that a
  // subscriber whose match rule names that name as the sender receives it.
  explicit DistributedNotificationCenter(GDBusConnection* connection);
  ~DistributedNotificationCenter();

  // Posts the notification and waits until it has left this process, so a
  // process that ends right after does not lose it. A signal is always
  // delivered as soon as the bus routes it, so deliverImmediately changes
  // nothing. False when the session bus cannot be reached or the signal
  // could not be sent.
  bool postNotificationName(const std::string& name, const std::optional<std::string>& object,
                            bool deliverImmediately);

  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

 private:
  DistributedNotificationCenter() = default;

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;  // given, or obtained at the first post; kept
  bool given_ = false;                     // a given connection is never replaced
};

}  // namespace quillmere::notifications
