/*
 * Tests how the helper turns an update feed into notices and a stored last-seen date. Most tests
 * pass a body straight to AppDelegate::handleUpdateFeedResponse, then read the Notify calls that a
 * mock notification daemon recorded and the text stored under kLastUpdateSeenKey. FirstRunDateTest
 * checks firstRunLastUpdateSeen in chosen time zones, and FeedRequestTest runs whole checks
 * against a loopback HTTP server. The mock is created once per suite and its calls are cleared
 * before each test. TearDown removes every delivered notice, so tests that loop over cases call it
 * themselves to start each case with none.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "helper/AppDelegate.h"
#include "platform/preferences/Preferences.h"
#include "tests/helper/FeedRequests.h"
#include "tests/support/LocalHttpServer.h"
#include "tests/support/NotificationDaemonMock.h"
#include "tests/support/TempHome.h"

namespace quillmere::helper {
namespace {

using notifications::UserNotificationCenter;
using preferences::UserDefaults;
using testing::LocalHttpServer;
using testing::NotificationDaemonMock;

// Every notice names the helper's desktop file.
const std::string kHints = "{'desktop-entry': <'io.quillmere.Quillmere.Helper'>}";

// The Notify arguments expected for an update notice: application name, replaced id 0, no icon,
// summary, body, a default action plus an Update action, the hints, and timeout -1.
const std::string kUpdateNotify =
    "'Quillmere Helper', uint32 0, '', 'Quillmere Updates Available', 'Update to the latest version of your "
    "installed dictionaries.', ['default', '', 'action', 'Update'], " + kHints + ", -1";

// The second action pair is added only for a non-empty button, so messageNotify("T", "") expects
// just ['default', ''] and no Update-style button.
std::string messageNotify(const std::string& title, const std::string& text, const std::string& button = "") {
  std::string actions = button.empty() ? "['default', '']" : "['default', '', 'action', '" + button + "']";
  return "'Quillmere Helper', uint32 0, '', '" + title + "', '" + text + "', " + actions + ", " + kHints + ", -1";
}

// Polls up to 800 times, 25 ms apart, which is about 20 seconds. It then checks once more, so a
// condition that became true during the last sleep still counts.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 800; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The expected notices carry 'Quillmere Helper' as the application name and the prgname as the
  // desktop-entry hint. The name is set only when nothing set it before.
  static void SetUpTestSuite() {
    // As the helper's entry point names the program.
    if (g_get_application_name() == nullptr) g_set_application_name("Quillmere Helper");
    g_set_prgname("io.quillmere.Quillmere.Helper");
    daemon = new NotificationDaemonMock;
  }
  static void TearDownTestSuite() {
    delete daemon;
    daemon = nullptr;
  }
  void SetUp() override { daemon->clearCalls(); }
  // Without this, notices delivered in one case would still be listed by deliveredNotifications in
  // the next.
  void TearDown() override {
    auto& center = UserNotificationCenter::defaultUserNotificationCenter();
    for (const auto& shown : center.deliveredNotifications()) center.removeDeliveredNotification(shown);
  }

  static void store(const std::string& date) {
    UserDefaults::standardUserDefaults().setObject(preferences::Value(date), kLastUpdateSeenKey);
  }
  static std::optional<std::string> stored() {
    return UserDefaults::standardUserDefaults().stringForKey(kLastUpdateSeenKey);
  }
  // The response is empty and there is no error, so only the body decides the outcome.
  static void respond(const std::string& body) {
    AppDelegate::handleUpdateFeedResponse(net::Data(body.begin(), body.end()), net::HTTPURLResponse{}, std::nullopt);
  }
  static std::vector<std::string> notices() { return daemon->calls("Notify"); }

  static inline NotificationDaemonMock* daemon = nullptr;
  testing::TempHome home;
};

// Dates are compared as text, not as dates. "2024-9-30" is newer than "2024-10-01" because '9'
// sorts after '1', and "2024-10" sorts before "2024-10-01" because it is a prefix of it. A newer
// message wins over a newer update and stores its own when. A message holding a value other than
// text (a number, true or null) is dropped, and the update is then judged alone.
TEST_F(UpdateCheckTest, FeedTable) {
  const std::string fullMessage =
      R"("message":{"when":"2024-06-01","title":"Sale","text":"Half price","button":"Read","url":"https://example.invalid/sale"})";
  struct Case {
    const char* name;
    std::string stored;
    std::string body;
    std::vector<std::string> notices;
    std::string storedAfter;
  } cases[] = {
      {"message before update", "2024-05-01", "{" + fullMessage + R"(,"updated":"2024-05-02"})",
       {messageNotify("Sale", "Half price", "Read")}, "2024-06-01"},
      {"update alone", "2024-05-01", R"({"updated":"2024-05-02"})", {kUpdateNotify}, "2024-05-02"},
      {"equal dates post nothing", "2024-06-01", "{" + fullMessage + R"(,"updated":"2024-06-01"})", {}, "2024-06-01"},
      {"older dates post nothing", "2024-07-01", "{" + fullMessage + R"(,"updated":"2024-06-30"})", {}, "2024-07-01"},
      {"text order, not date order", "2024-10-01", R"({"updated":"2024-9-30"})", {kUpdateNotify}, "2024-9-30"},
      {"a prefix orders before", "2024-10-01", R"({"updated":"2024-10"})", {}, "2024-10-01"},
      {"a number in the message", "2024-05-01",
       R"({"message":{"when":"2025-01-01","title":5},"updated":"2024-05-02"})", {kUpdateNotify}, "2024-05-02"},
      {"true in the message", "2024-05-01", R"({"message":{"when":"2025-01-01","x":true},"updated":"2024-05-02"})",
       {kUpdateNotify}, "2024-05-02"},
      {"false in the message", "2024-05-01", R"({"message":{"when":"2025-01-01","x":false}})", {}, "2024-05-01"},
      {"null in the message", "2024-05-01", R"({"message":{"when":"2025-01-01","x":null},"updated":"2024-05-02"})",
       {kUpdateNotify}, "2024-05-02"},
      {"a message that is no object", "2024-05-01", R"({"message":"2025-01-01","updated":"2024-05-02"})",
       {kUpdateNotify}, "2024-05-02"},
      {"a message without when", "2024-05-01", R"({"message":{"title":"T"},"updated":"2024-05-02"})",
       {kUpdateNotify}, "2024-05-02"},
      {"a message with only when", "2024-05-01", R"({"message":{"when":"2024-06-01"}})", {messageNotify("", "")},
       "2024-06-01"},
      {"button without url", "2024-05-01", R"({"message":{"when":"2024-06-01","title":"T","button":"B"}})",
       {messageNotify("T", "")}, "2024-06-01"},
      {"url without button", "2024-05-01", R"({"message":{"when":"2024-06-01","url":"https://example.invalid/"}})",
       {messageNotify("", "")}, "2024-06-01"},
      {"an invalid url is still posted", "2024-05-01",
       R"({"message":{"when":"2024-06-01","button":"Go","url":"not a url"}})", {messageNotify("", "", "Go")},
       "2024-06-01"},
      {"key names are case-sensitive", "2024-05-01",
       R"({"Message":{"when":"2024-06-01"},"UPDATED":"2024-06-01","updated ":"2024-06-01"})", {}, "2024-05-01"},
      {"updated that is no text", "2024-05-01", R"({"updated":20240601})", {}, "2024-05-01"},
      {"a JSON array", "2024-05-01", R"([{"updated":"2024-06-01"}])", {}, "2024-05-01"},
      {"not JSON", "2024-05-01", "<html><body>Error</body></html>", {}, "2024-05-01"},
      {"a JSON text at the top", "2024-05-01", R"("2024-06-01")", {}, "2024-05-01"},
  };
  // The fixture's TearDown runs only once, after the whole test, so each case clears the daemon's
  // calls before it runs and removes its notices afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    daemon->clearCalls();
    respond(c.body);
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(stored(), c.storedAfter);
    TearDown();
  }
}

// A message with a url keeps that url in userInfo exactly as written, space included. A message
// without a url has no userInfo and no action button.
TEST_F(UpdateCheckTest, AMessageNoticeKeepsItsLinkForTheClick) {
  store("2024-05-01");
  respond(R"({"message":{"when":"2024-06-01","button":"Go","url":"https://example.invalid/a b"}})");
  auto shown = UserNotificationCenter::defaultUserNotificationCenter().deliveredNotifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].identifier, kImportantMessageIdentifier);
  EXPECT_EQ(shown[0].userInfo, (std::map<std::string, std::string>{{"url", "https://example.invalid/a b"}}));

  store("2024-05-01");
  respond(R"({"message":{"when":"2024-06-01"}})");
  shown = UserNotificationCenter::defaultUserNotificationCenter().deliveredNotifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].userInfo);
  EXPECT_FALSE(shown[0].hasActionButton);
}

// Only one notice is posted per response. The first response posts the message and stores
// 2024-06-01. The second finds the message no longer newer, so it posts the update and stores
// 2024-07-01. The third posts nothing. In the second half, the update date 2024-05-15 is already
// older than the stored 2024-06-01, so it is never posted.
TEST_F(UpdateCheckTest, WhenBothAreNewerTheUpdateWaitsForTheNextCheck) {
  store("2024-05-01");
  respond(R"({"message":{"when":"2024-06-01"},"updated":"2024-07-01"})");
  respond(R"({"message":{"when":"2024-06-01"},"updated":"2024-07-01"})");
  respond(R"({"message":{"when":"2024-06-01"},"updated":"2024-07-01"})");
  EXPECT_EQ(notices(), (std::vector<std::string>{messageNotify("", ""), kUpdateNotify}));
  EXPECT_EQ(stored(), "2024-07-01");

  TearDown();
  store("2024-05-01");
  daemon->clearCalls();
  respond(R"({"message":{"when":"2024-06-01"},"updated":"2024-05-15"})");
  respond(R"({"message":{"when":"2024-06-01"},"updated":"2024-05-15"})");
  EXPECT_EQ(notices(), std::vector<std::string>{messageNotify("", "")});
  EXPECT_EQ(stored(), "2024-06-01");
}

// Both an empty stored date and no stored value count as a first run. On a first run, a feed
// object stores the following day's date instead of posting.
TEST_F(UpdateCheckTest, FirstRunStoresTomorrowAndPostsNothing) {
  for (const char* initial : {"", "<none>"}) {
    SCOPED_TRACE(initial);
    if (std::string(initial) == "<none>") {
      UserDefaults::standardUserDefaults().setObject(std::nullopt, kLastUpdateSeenKey);
    } else {
      store(initial);
    }
    // Only an object counts: an array stores nothing either.
    respond(R"([{"updated":"2099-01-01"}])");
    EXPECT_EQ(stored().value_or("<none>"), initial);

    const auto before = std::chrono::system_clock::now();
    respond(R"({"message":{"when":"2099-01-01","title":"Future"},"updated":"2099-01-01"})");
    const auto after = std::chrono::system_clock::now();
    const std::string tomorrow = stored().value_or("");
    // Either date is accepted, because midnight may pass between the two clock reads.
    EXPECT_TRUE(tomorrow == firstRunLastUpdateSeen(before) || tomorrow == firstRunLastUpdateSeen(after)) << tomorrow;
    EXPECT_TRUE(notices().empty());

    // The next check compares with the date stored one day ahead.
    respond(R"({"message":{"when":"2099-01-01","title":"Future"},"updated":"2099-01-01"})");
    // The stored date is now the following day, and 2099-01-01 is newer, so the message is posted.
    EXPECT_EQ(notices(), std::vector<std::string>{messageNotify("Future", "")});
    TearDown();
    daemon->clearCalls();
  }
}

// A missing body, or a body that comes with an error, posts nothing and leaves the stored date
// unchanged.
TEST_F(UpdateCheckTest, NoBodyOrAnErrorEndsTheCheck) {
  store("2024-05-01");
  AppDelegate::handleUpdateFeedResponse(std::nullopt, std::nullopt, std::nullopt);
  const std::string body = R"({"updated":"2024-06-01"})";
  AppDelegate::handleUpdateFeedResponse(net::Data(body.begin(), body.end()), std::nullopt,
                                        Error(net::kURLErrorDomain, net::urlerror::kTimedOut, "timed out"));
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(stored(), "2024-05-01");
}

// The date one day after an instant, in the time zone of TZ.
class ScopedTimeZone {
 public:
  // Saves the previous TZ so that the destructor can restore it, or unset it if there was none.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() { old_ ? ::setenv("TZ", old_->c_str(), 1) : ::unsetenv("TZ"); }

 private:
  std::optional<std::string> old_;
};

// The expected date is that of the instant 24 hours later, not of the next calendar day. For
// example, 24 hours after 23:30 EST on 2024-03-09 it is 00:30 EDT on 2024-03-11, because the
// clocks skip an hour. Likewise, 24 hours after 00:30 EDT on 2024-11-03 it is 23:30 EST the same
// day.
TEST(FirstRunDateTest, IsTheDateOfTheInstantOneDayLaterAcrossClockChanges) {
  using std::chrono::seconds;
  struct Case {
    const char* zone;
    long long utcSeconds;  // the current instant
    const char* expected;
  } cases[] = {
      {"UTC", 1710027000, "2024-03-10"},                  // 2024-03-09 23:30 UTC
      {"America/New_York", 1710045000, "2024-03-11"},     // 23:30 EST before the clocks go forward
      {"America/New_York", 1710041400, "2024-03-10"},     // 22:30 EST the same evening
      {"America/New_York", 1730608200, "2024-11-03"},     // 00:30 EDT on the day the clocks go back
      {"America/New_York", 1730615400, "2024-11-04"},     // 01:30 EST, after they went back
      {"Europe/Berlin", 1711837800, "2024-04-01"},        // 23:30 CET before the clocks go forward
      {"Europe/Berlin", 1729981800, "2024-10-27"},        // 00:30 CEST on the day the clocks go back
      {"Australia/Sydney", 1728135000, "2024-10-07"},     // 23:30 AEST before the clocks go forward
      {"Asia/Kolkata", 1710027000, "2024-03-11"},         // 05:00 IST on 2024-03-10
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(firstRunLastUpdateSeen(std::chrono::system_clock::time_point(seconds(c.utcSeconds))), c.expected)
        << c.zone << " " << c.utcSeconds;
  }
}

// The whole road, through the URL loading layer and a loopback feed.
class FeedRequestTest : public UpdateCheckTest {
 protected:
  // The check runs asynchronously, so the tests that use it wait for Notify calls, stored values
  // or server requests afterwards.
  void check() {
    AppDelegate delegate(HelperEnvironment{.feedBaseUrl = server.baseUrl()});
    delegate.checkForUpdates();
  }
  // Waits for loading work started earlier, so that asserting "nothing happened" is not done
  // before the feed response is handled.
  void settle() { testing::settleLoading(server); }
  size_t feedRequests() { return testing::feedRequests(server); }

  LocalHttpServer server;
};

// The request must match byte for byte: only Host and Accept headers, with no others added.
TEST_F(FeedRequestTest, GetsTheFeedWithoutHeadersOfItsOwn) {
  store("2024-05-01");
  server.respondJson(R"({"updated":"2024-06-01"})");
  check();
  ASSERT_TRUE(daemon->waitForCalls("Notify", 1));
  ASSERT_TRUE(eventually([] { return stored() == "2024-06-01"; }));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /mac-2/latest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n");
}

// The status code is not checked: a JSON object in a 404 or 500 reply is handled like a 200.
TEST_F(FeedRequestTest, AnErrorStatusWithAJsonObjectCountsLikeAnyOther) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    store("2024-05-01");
    daemon->clearCalls();
    server.respondJson(R"({"updated":"2024-06-01"})", status);
    check();
    ASSERT_TRUE(daemon->waitForCalls("Notify", 1));
    EXPECT_EQ(notices(), std::vector<std::string>{kUpdateNotify});
    ASSERT_TRUE(eventually([] { return stored() == "2024-06-01"; }));
    TearDown();
  }
}

// The body holds feed JSON inside HTML, yet nothing is posted. The test waits for the request and
// then settles, so the response has been handled before the checks run.
TEST_F(FeedRequestTest, AnHtmlErrorPageEndsTheCheck) {
  store("2024-05-01");
  LocalHttpServer::Response page;
  page.status = 500;
  page.reason = "Internal Server Error";
  page.contentType = "text/html";
  page.body = "<html><body>{\"updated\":\"2024-06-01\"}</body></html>";
  server.respond(page);
  check();
  ASSERT_TRUE(server.waitForRequests(1));
  settle();
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(stored(), "2024-05-01");
}

// feedRequests counts only feed GETs, so the request that settle itself sends is not counted.
TEST_F(FeedRequestTest, AnEmptyFeedBaseMakesNoRequest) {
  store("2024-05-01");
  AppDelegate delegate(HelperEnvironment{.feedBaseUrl = ""});
  delegate.checkForUpdates();
  settle();
  EXPECT_EQ(feedRequests(), 0u);
}

}  // namespace
}  // namespace quillmere::helper
