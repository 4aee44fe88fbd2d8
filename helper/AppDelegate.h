// The helper agent's application delegate: at launch it starts crash
// reporting, takes the notification center's clicks, starts the local audio
// server and the update timer; at termination it shuts them down in order.
// The update check and the reaction to a clicked notice are its own, too.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "helper/AudioServer.h"
#include "platform/app/Application.h"
#include "platform/app/DispatchTimer.h"
#include "platform/crash/CrashReporter.h"
#include "platform/foundation/Error.h"
#include "platform/net/URLSession.h"
#include "platform/notifications/UserNotificationCenter.h"
#include "quillmere/BuildSettings.h"

namespace quillmere::helper {

// What the helper takes from its surroundings. The defaults are the
// program's own; tests give a clock they move, a loopback feed and a silent
// audio sink.
struct HelperEnvironment {
  app::TimerClock* clock = &app::uptimeClock();
  // The update feed lies at "mac-2/latest" under this base (ending in "/").
  // Empty (the build's default): no feed request is ever made.
  std::string feedBaseUrl = build::kFeedBaseUrl;
  PlaybackSettings playback;
};

// The notice identifiers, the user-info key of a message's link, the
// stored date's key and the main application's bundle identifier.
inline constexpr const char* kImportantMessageIdentifier = "important-message";
inline constexpr const char* kUpdateAvailableIdentifier = "update-available";
inline constexpr const char* kUrlUserInfoKey = "url";
inline constexpr const char* kLastUpdateSeenKey = "LastUpdateSeen";
inline constexpr const char* kMainApplicationBundleIdentifier = "io.quillmere.Quillmere";

// Must be owned by a std::shared_ptr: the update timer and the notification
// center hold it weakly.
class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public app::ApplicationDelegate,
                    public notifications::UserNotificationCenterDelegate {
 public:
  explicit AppDelegate(HelperEnvironment environment = {});
  // Releases the two fields and nothing else: the server is not stopped and
  // the timer not cancelled.
  ~AppDelegate() = default;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;
  // Creates the repeating update timer: first check 300 s from now on the
  // uptime clock, then one every 43200 s.
  void scheduleUpdateChecks();
  // The crash reporting client's configuration step.
  static void configureCrashReporting(crash::Options& options);

  // Starts one request of the update feed and returns at once.
  void checkForUpdates();
  // The feed request's completion, on the URL loading worker.
  static void handleUpdateFeedResponse(std::optional<net::Data> data, std::optional<net::HTTPURLResponse> response,
                                       std::optional<Error> error);

  void userNotificationCenterDidActivateNotification(notifications::UserNotificationCenter& center,
                                                     const notifications::UserNotification& notification) override;
  // Opens a message's link or launches the main application, then takes the
  // notice away; only for a click on the body or on the action button.
  static void handleNotificationActivation(const notifications::UserNotification& notification);

  const std::shared_ptr<AudioServer>& audioServer() const { return audioServer_; }
  const std::shared_ptr<app::DispatchTimer>& updatesTimer() const { return updatesTimer_; }

 private:
  std::shared_ptr<AudioServer> audioServer_;
  std::shared_ptr<app::DispatchTimer> updatesTimer_;
  const HelperEnvironment environment_;
};

// The date stored at the first run: the calendar date ("yyyy-MM-dd"), in the
// user's time zone, of the instant 86400 s after now.
std::string firstRunLastUpdateSeen(std::chrono::system_clock::time_point now);

}  // namespace quillmere::helper
