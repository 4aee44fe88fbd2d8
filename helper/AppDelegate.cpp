#include "helper/AppDelegate.h"

namespace quillmere::helper {

using namespace std::chrono_literals;

AppDelegate::AppDelegate(HelperEnvironment environment) : environment_(std::move(environment)) {}

void AppDelegate::configureCrashReporting(crash::Options& options) {
  options.endpoint = build::kCrashReportEndpoint;
  options.automaticSessionTracking = false;
  options.appHangDetection = false;
}

void AppDelegate::applicationDidFinishLaunching() {
  crash::start(configureCrashReporting);
  notifications::UserNotificationCenter::defaultUserNotificationCenter().setDelegate(weak_from_this());
  audioServer_ = std::make_shared<AudioServer>(environment_.playback);
  audioServer_->start();
  audioServer_->prepareToPlay();  // off the main thread: the first play finds the player loaded
  scheduleUpdateChecks();
  // No update check at launch: the first one comes from the timer.
}

void AppDelegate::applicationWillTerminate() {
  if (updatesTimer_) {
    updatesTimer_->setEventHandler([] {});
    updatesTimer_->cancel();
  }
  if (audioServer_) {
    audioServer_->stop();
    // The player's threads end before the process: one still loading
    // plugins or using libcurl as the process's exit handlers run may crash
    // it.
    audioServer_->stopPlaying();
  }
  crash::close();
}

void AppDelegate::scheduleUpdateChecks() {
  auto timer = app::DispatchTimer::create(*environment_.clock);
  timer->setTimer(timer->clock().now() + 300s, 43200s, 0ns);
  timer->setEventHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkForUpdates();
  });
  timer->resume();
  updatesTimer_ = std::move(timer);
}

void AppDelegate::userNotificationCenterDidActivateNotification(notifications::UserNotificationCenter&,
                                                                 const notifications::UserNotification& notification) {
  handleNotificationActivation(notification);
}

}  // namespace quillmere::helper
