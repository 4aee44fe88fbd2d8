/*
 * Tests the desktop notification center against a mock notification daemon, checking the Notify
 * and CloseNotification calls it makes and the activations it reports back. Notices go through the
 * process-wide center, and deliver reads back the delivery ID the center assigned from its list of
 * shown notices. Actions and closings sent by the mock arrive asynchronously, so the tests run the
 * main context until the delegate or the list reflects them. The first test must run before the
 * fixture's daemon exists and sets the program's names for the whole suite.
 */
#include "platform/notifications/UserNotificationCenter.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/NotificationDaemonMock.h"

namespace quillmere::notifications {
namespace {

using testing::NotificationDaemonMock;
using testing::runMainContextUntil;

// The program's name, which the suite sets first, is the desktop file's ID.
const std::string kHints = "{'desktop-entry': <'io.quillmere.Test.Notices'>}";

UserNotificationCenter& center() { return UserNotificationCenter::defaultUserNotificationCenter(); }

struct RecordingDelegate : UserNotificationCenterDelegate {
  void userNotificationCenterDidActivateNotification(UserNotificationCenter&,
                                                     const UserNotification& notification) override {
    // Copies the notice so its activation type, identifier and userInfo can be checked after the
    // callback returns.
    activated.push_back(notification);
  }
  std::vector<UserNotification> activated;
};

UserNotification notice(std::string identifier) {
  UserNotification n;
  n.identifier = std::move(identifier);
  return n;
}

// Runs before the daemon of the suite below exists.
TEST(UserNotificationCenterWithoutServiceTest, DeliveryFailsSilently) {
  // Both names stay set for the process: the application name is the first Notify argument in
  // later tests and the program name becomes the desktop-entry hint.
  g_set_application_name("Notice Test");
  g_set_prgname("io.quillmere.Test.Notices");
  // With no daemon to answer, the notice is dropped without an error and never enters the
  // delivered list.
  center().deliverNotification(notice("lost"));
  EXPECT_TRUE(center().deliveredNotifications().empty());
}

class UserNotificationCenterTest : public testing::NotificationCenterFixture<RecordingDelegate> {
 protected:
  // Finds the ID the center assigned by matching the identifier among the shown notices; returns 0
  // and records a failure if none matches.
  static std::uint32_t deliver(const UserNotification& n) {
    center().deliverNotification(n);
    for (const auto& shown : center().deliveredNotifications()) {
      if (shown.identifier == n.identifier) return shown.deliveryId;
    }
    ADD_FAILURE() << "not delivered";
    return 0;
  }

};

TEST_F(UserNotificationCenterTest, SendsTheNoticeAsItIsAndKeepsItsUserInfo) {
  UserNotification full = notice("full");
  full.title = "Title";
  full.informativeText = "Fish & chips <now>";
  full.hasActionButton = true;
  full.actionButtonTitle = "Open";
  full.userInfo = std::map<std::string, std::string>{{"url", "https://example.invalid/"}};
  deliver(full);
  deliver(notice("bare"));

  // Arguments in order: application name, ID to replace (0 for a new notice), empty icon, title,
  // body with &, < and > escaped as markup, actions as key-label pairs with 'default' always
  // present and 'action' added for a button, hints, and -1 as the timeout.
  EXPECT_EQ(daemon->calls("Notify"),
            (std::vector<std::string>{
                "'Notice Test', uint32 0, '', 'Title', 'Fish &amp; chips &lt;now&gt;', ['default', '', 'action', "
                "'Open'], " + kHints + ", -1",
                "'Notice Test', uint32 0, '', '', '', ['default', ''], " + kHints + ", -1",
            }));
  auto shown = center().deliveredNotifications();
  ASSERT_EQ(shown.size(), 2u);
  // userInfo does not appear in the Notify arguments above, so the center must keep it in its own
  // copy of the notice.
  EXPECT_EQ(shown[0].userInfo, full.userInfo);
  EXPECT_NE(shown[0].deliveryId, shown[1].deliveryId);
}

TEST_F(UserNotificationCenterTest, ANoticeWithTheIdentifierOfOneShownTakesItsPlace) {
  std::uint32_t first = deliver(notice("same"));
  UserNotification again = notice("same");
  again.title = "Again";
  deliver(again);
  deliver(notice("other"));
  auto calls = daemon->calls("Notify");
  ASSERT_EQ(calls.size(), 3u);
  // The repeat names the first notice's ID so the daemon replaces that notice instead of showing
  // another.
  EXPECT_EQ(calls[1], "'Notice Test', uint32 " + std::to_string(first) +
                          ", '', 'Again', '', ['default', ''], " + kHints + ", -1");
  // The first ", " ends the application name, so this pins the third call's second argument to
  // uint32 0: a different identifier asks for a new notice.
  EXPECT_EQ(calls[2].find("uint32 0,"), calls[2].find(", ") + 2);
  auto shown = center().deliveredNotifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Again");
  // The replaced entry keeps its place and its ID and takes the new title.
  EXPECT_EQ(shown[0].deliveryId, first);
}

TEST_F(UserNotificationCenterTest, ActionsReachTheDelegateOnTheMainContextAsActivationTypes) {
  UserNotification withButton = notice("button");
  withButton.hasActionButton = true;
  withButton.actionButtonTitle = "Update";
  withButton.userInfo = std::map<std::string, std::string>{{"url", "https://example.invalid/"}};
  std::uint32_t id = deliver(withButton);
  // 'default' is a click on the notice itself; any key not listed maps to AdditionalActionClicked.
  struct Case {
    const char* key;
    ActivationType type;
  } cases[] = {
      {"default", ActivationType::ContentsClicked},
      {"action", ActivationType::ActionButtonClicked},
      {"inline-reply", ActivationType::Replied},
      {"something-else", ActivationType::AdditionalActionClicked},
  };
  for (const auto& c : cases) {
    delegate->activated.clear();
    daemon->invokeAction(id, c.key);
    // Delivery is asynchronous, so the main context is run until the delegate has been called on
    // it.
    ASSERT_TRUE(runMainContextUntil([&] { return !delegate->activated.empty(); })) << c.key;
    EXPECT_EQ(delegate->activated[0].activationType, c.type) << c.key;
    EXPECT_EQ(delegate->activated[0].identifier, "button");
    EXPECT_EQ(delegate->activated[0].userInfo, withButton.userInfo);
  }
  // An action for a notice that is not ours reaches no one.
  delegate->activated.clear();
  daemon->invokeAction(id + 100, "default");
  // A genuine action sent after the foreign one; once it arrives, a size of 1 shows the foreign
  // one was dropped.
  daemon->invokeAction(id, "default");
  ASSERT_TRUE(runMainContextUntil([&] { return !delegate->activated.empty(); }));
  EXPECT_EQ(delegate->activated.size(), 1u);
  EXPECT_EQ(delegate->activated[0].deliveryId, id);
}

TEST_F(UserNotificationCenterTest, RemovalClosesTheNotice) {
  std::uint32_t id = deliver(notice("closing"));
  // A fresh notice carrying only the identifier is enough to find the shown one.
  center().removeDeliveredNotification(notice("closing"));  // found by identifier
  // The list changes at once, while the daemon call comes asynchronously and is awaited below.
  EXPECT_TRUE(center().deliveredNotifications().empty());
  ASSERT_TRUE(daemon->waitForCalls("CloseNotification", 1));
  // The mock declares the id as a signed integer and records it so.
  EXPECT_EQ(daemon->calls("CloseNotification"), std::vector<std::string>{std::to_string(id)});

  // A notice the service closed by itself is no longer delivered.
  deliver(notice("dismissed"));
  // This second delivery replaces the first, leaving one entry for the service to close.
  std::uint32_t dismissed = deliver(notice("dismissed"));
  daemon->closeFromService(dismissed);
  // The service's closing reaches the center through the main context, which is run until the
  // entry is gone.
  ASSERT_TRUE(runMainContextUntil([] { return center().deliveredNotifications().empty(); }));
}

}  // namespace
}  // namespace quillmere::notifications
