#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "helper/AppDelegate.h"
#include "platform/preferences/Preferences.h"
#include "tests/support/NotificationDaemonMock.h"
#include "tests/support/TempHome.h"

namespace quillmere::helper {
namespace {

namespace fs = std::filesystem;
using notifications::ActivationType;
using notifications::UserNotification;
using notifications::UserNotificationCenter;
using testing::NotificationDaemonMock;
using testing::readFile;
using testing::runMainContextUntil;
using testing::writeFile;

// GLib reads the XDG folders once, so the whole program gets one set before
// the first test: a desktop file stands for the main application, and a
// fake browser is the user's handler for https links. Both write a line to a
// log when started.
class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmere-desktop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root() = pattern;
    const fs::path data = root() / "data", config = root() / "config", bin = root() / "bin";
    script(bin / "main-app", "printf 'launched\\n' >> '" + log().string() + "'");
    script(bin / "browser", "printf 'opened %s\\n' \"$1\" >> '" + log().string() + "'");
    writeFile(data / "applications" / "io.quillmere.Quillmere.desktop",
              "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" + (bin / "main-app").string() + "\n");
    writeFile(data / "applications" / "fake-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + (bin / "browser").string() +
                  " %u\nMimeType=x-scheme-handler/https;\n");
    writeFile(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    ASSERT_EQ(fs::path(g_get_user_data_dir()), data) << "GLib was used before the desktop was set up";
    if (g_get_application_name() == nullptr) g_set_application_name("Quillmere Helper");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root(), ignored);
  }

  static fs::path& root() {
    static fs::path path;
    return path;
  }
  static fs::path log() { return root() / "started.log"; }

 private:
  static void script(const fs::path& file, const std::string& line) {
    writeFile(file, "#!/bin/sh\n" + line + "\n");
    ::chmod(file.c_str(), 0755);
  }
};

[[maybe_unused]] const auto* const desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

class NotificationActivationTest : public testing::NotificationCenterFixture<AppDelegate> {
 protected:
  // Posts through the feed check, as the helper does.
  static std::uint32_t post(const std::string& body) {
    preferences::UserDefaults::standardUserDefaults().setObject(preferences::Value("2024-01-01"),
                                                                kLastUpdateSeenKey);
    AppDelegate::handleUpdateFeedResponse(net::Data(body.begin(), body.end()), std::nullopt, std::nullopt);
    auto shown = center().deliveredNotifications();
    EXPECT_EQ(shown.size(), 1u);
    return shown.empty() ? 0 : shown.back().deliveryId;
  }

  // Clicks the notice and waits until the helper has closed it.
  static void clickAndWaitForClose(std::uint32_t id, const std::string& action) {
    const size_t closes = daemon->calls("CloseNotification").size();
    daemon->invokeAction(id, action);
    ASSERT_TRUE(runMainContextUntil([&] { return daemon->calls("CloseNotification").size() > closes; }));
    EXPECT_EQ(daemon->calls("CloseNotification").back(), std::to_string(id));
    for (const auto& shown : center().deliveredNotifications()) EXPECT_NE(shown.deliveryId, id);
  }

  static void waitForLog(const std::string& expected) {
    ASSERT_TRUE(runMainContextUntil([&] { return readFile(Desktop::log()) == expected; }))
        << "log: " << readFile(Desktop::log());
  }

  testing::TempHome home;
};

// One test, so that the log tells what each click started, in order: the
// clicks that must start nothing come before one that does.
TEST_F(NotificationActivationTest, ClicksOpenTheLinkOrLaunchTheApplicationAndCloseTheNotice) {
  const std::string message =
      R"({"message":{"when":"2024-06-01","title":"News","button":"Read","url":"https://example.invalid/news"}})";
  const std::string update = R"({"updated":"2024-06-01"})";

  clickAndWaitForClose(post(message), "default");
  waitForLog("opened https://example.invalid/news\n");
  clickAndWaitForClose(post(message), "action");
  waitForLog("opened https://example.invalid/news\nopened https://example.invalid/news\n");
  clickAndWaitForClose(post(update), "default");
  std::string expected = "opened https://example.invalid/news\nopened https://example.invalid/news\nlaunched\n";
  waitForLog(expected);
  clickAndWaitForClose(post(update), "action");
  expected += "launched\n";
  waitForLog(expected);

  // Clicks that only close the notice.
  clickAndWaitForClose(post(R"({"message":{"when":"2024-06-01","title":"No link"}})"), "default");
  clickAndWaitForClose(post(R"({"message":{"when":"2024-06-01","button":"Read","url":"not a url"}})"), "action");
  clickAndWaitForClose(post(R"({"message":{"when":"2024-06-01","button":"Read","url":"https://h/a b"}})"),
                       "default");
  for (const char* identifier : {"Update-available", "update-available ", "important-message\n", "other"}) {
    UserNotification other;
    other.identifier = identifier;
    other.userInfo = std::map<std::string, std::string>{{"url", "https://example.invalid/other"}};
    center().deliverNotification(other);
    clickAndWaitForClose(center().deliveredNotifications().back().deliveryId, "default");
  }
  UserNotification anonymous;
  center().deliverNotification(anonymous);
  clickAndWaitForClose(center().deliveredNotifications().back().deliveryId, "default");

  // A click that does start something, after which the log must hold nothing else.
  clickAndWaitForClose(post(update), "default");
  expected += "launched\n";
  waitForLog(expected);
}

TEST_F(NotificationActivationTest, OtherActivationsDoNothingAndKeepTheNotice) {
  const std::uint32_t id = post(R"({"updated":"2024-06-01"})");
  // A reply, an action of some other kind, and an activation of no kind.
  daemon->invokeAction(id, "inline-reply");
  daemon->invokeAction(id, "some-other-action");
  UserNotification none = center().deliveredNotifications().back();
  none.activationType = ActivationType::None;
  delegate->userNotificationCenterDidActivateNotification(center(), none);
  // Signals arrive in order: once a later click has closed another notice,
  // the ones above have been handled.
  UserNotification other;
  other.identifier = "other";
  center().deliverNotification(other);
  const std::uint32_t otherId = center().deliveredNotifications().back().deliveryId;
  clickAndWaitForClose(otherId, "default");
  EXPECT_EQ(daemon->calls("CloseNotification"), std::vector<std::string>{std::to_string(otherId)});
  ASSERT_EQ(center().deliveredNotifications().size(), 1u);
  EXPECT_EQ(center().deliveredNotifications()[0].deliveryId, id);
}
}  // namespace
}  // namespace quillmere::helper
