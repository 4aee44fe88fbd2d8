/*
 * Tests a Listener that owns a bus name on the session bus and serves one test interface to
 * separate client connections. The delegate is set before start. A client's first call leads to
 * shouldAcceptNewConnection, which either refuses or exports a fresh per-connection object, sets
 * an optional code signing requirement and resumes the connection. The exported methods report
 * into a shared Recorder, whose counters show how many calls ran, on which threads and how many at
 * once. Client wraps a private bus connection so each instance has its own unique name.
 */
#include "platform/xpc/Listener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/OtherUser.h"
#include "tests/support/RunProgram.h"

namespace quillmere::xpc {
namespace {

using quillmere::testing::Outcome;
using quillmere::testing::run;

constexpr const char* kName = "io.quillmere.Test.Listener";
constexpr const char* kPath = "/io/quillmere/Test/Listener";
constexpr const char* kInterface = "io.quillmere.Test.Protocol";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kOwnRequirement =
    "identifier \"io.quillmere.Test.Signed\" and anchor apple generic and certificate leaf[subject.OU] = \"TESTTEAM01\"";

// Polls up to 1000 times at 5 ms, about five seconds, and then checks once more.
template <class Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 1000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// What the exported objects saw, shared by all of them in one test.
struct Recorder {
  // Guards every field, since the methods run on the listener's worker while tests read from their
  // own thread.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // running counts method bodies in progress; maxRunning keeps its peak, so a value above 1 means
  // calls overlapped.
  int running = 0;
  int maxRunning = 0;
  int calls = 0;
  std::thread::id barrierThread;
  bool barrierRan = false;
  // A deferred task finishes when waited on, so Wait returns at once unless a test swaps in a gate
  // of its own.
  std::shared_future<void> gate = std::shared_future<void>(std::async(std::launch::deferred, [] {}));

  void enter() {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
    maxRunning = std::max(maxRunning, ++running);
    ++calls;
  }
  void leave() {
    std::lock_guard lock(mutex);
    --running;
  }

  // What the objects have seen so far, read under the lock (they run on the
  // listener's worker).
  struct Seen {
    std::set<std::thread::id> threads;
    int maxRunning;
    int calls;
  };
  Seen seen() {
    std::lock_guard lock(mutex);
    return {threads, maxRunning, calls};
  }
  // Copies the gate under the lock because a test may replace it while calls run.
  std::shared_future<void> currentGate() {
    std::lock_guard lock(mutex);
    return gate;
  }
};

// One object per accepted connection; every object refers to the one Recorder of the test.
struct Exported {
  Recorder& recorder;
};

Interface testInterface() {
  return Interface(kInterface)
      .method<Exported>("Echo", {{"text", "s"}}, {{"text", "s"}},
                        [](Exported& object, GVariant* arguments, const Reply& reply) {
                          object.recorder.enter();
                          const gchar* text = nullptr;
                          // "&s" borrows the string from arguments, which stay alive until the
                          // reply is sent.
                          g_variant_get(arguments, "(&s)", &text);
                          reply.send(g_variant_new("(s)", text));
                          object.recorder.leave();
                        })
      .method<Exported>("WhoAmI", {}, {{"name", "s"}},
                        [](Exported& object, GVariant*, const Reply& reply) {
                          object.recorder.enter();
                          // On the worker, current() names the caller's connection, so the reply
                          // is the caller's unique name.
                          auto current = Connection::current();
                          reply.send(g_variant_new("(s)", current ? current->uniqueName().c_str() : ""));
                          object.recorder.leave();
                        })
      .method<Exported>("Slow", {}, {},
                        [](Exported& object, GVariant*, const Reply& reply) {
                          object.recorder.enter();
                          // Sleeping 20 ms inside enter/leave gives overlapping calls a chance to
                          // show up in maxRunning.
                          std::this_thread::sleep_for(std::chrono::milliseconds(20));
                          object.recorder.leave();
                          reply.send(g_variant_new("()"));
                        })
      .method<Exported>("Barrier", {}, {},
                        [](Exported& object, GVariant*, const Reply& reply) {
                          object.recorder.enter();
                          reply.send(g_variant_new("()"));
                          // Captures the recorder by pointer; it belongs to the fixture and
                          // outlives the connection.
                          Recorder* recorder = &object.recorder;
                          Connection::current()->scheduleSendBarrier([recorder] {
                            std::lock_guard lock(recorder->mutex);
                            recorder->barrierThread = std::this_thread::get_id();
                            recorder->barrierRan = true;
                          });
                          object.recorder.leave();
                        })
      .method<Exported>("Silent", {}, {}, [](Exported&, GVariant*, const Reply&) {})
      .method<Exported>("Wait", {}, {},
                        [](Exported& object, GVariant*, const Reply& reply) {
                          object.recorder.enter();
                          // Blocks the worker until the test opens the gate.
                          object.recorder.currentGate().wait();
                          object.recorder.leave();
                          reply.send(g_variant_new("()"));
                        });
}

class TestDelegate : public ListenerDelegate {
 public:
  explicit TestDelegate(Recorder& recorder) : recorder_(recorder) {}

  // Records every name it is asked about in order; a refused name returns before any interface or
  // object is set.
  bool shouldAcceptNewConnection(Listener&, Connection& connection) override {
    std::lock_guard lock(mutex);
    asked.push_back(connection.uniqueName());
    if (refused.count(connection.uniqueName())) return false;
    connection.setExportedInterface(testInterface());
    auto object = std::make_shared<Exported>(Exported{recorder_});
    // Only a weak pointer is kept, so the connection alone keeps its object alive.
    objects[connection.uniqueName()] = object;
    connection.setExportedObject(object);
    if (requirement) connection.setCodeSigningRequirement(*requirement);
    connection.resume();
    return true;
  }

  std::mutex mutex;
  std::vector<std::string> asked;
  std::set<std::string> refused;
  std::optional<std::string> requirement;
  std::map<std::string, std::weak_ptr<Exported>> objects;

 private:
  Recorder& recorder_;
};

// A client of its own: a separate bus connection, so a unique name of its own.
class Client {
 public:
  // Authenticates and registers with the bus, so the connection receives its own unique name.
  Client() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~Client() { close(); }

  std::string name() const { return g_dbus_connection_get_unique_name(connection_); }
  void close() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  // Sends a call without waiting; its outcome goes to the returned future.
  std::future<std::string> callLater(const char* method) {
    // The promise lives on the heap until the callback takes it back in a unique_ptr and deletes
    // it after setting the value.
    auto promise = new std::promise<std::string>;
    auto future = promise->get_future();
    g_dbus_connection_call(
        connection_, kName, kPath, kInterface, method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::promise<std::string>> done(static_cast<std::promise<std::string>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            gchar* remote = g_dbus_error_get_remote_error(error);
            // A remote D-Bus error yields its name; a local failure has none, so its message is
            // used.
            done->set_value(remote ? remote : error->message);
            g_free(remote);
            g_error_free(error);
            return;
          }
          g_variant_unref(reply);
          // Any successful reply is reported as "()", whatever its contents.
          done->set_value("()");
        },
        promise);
    return future;
  }

  // The reply printed, or the D-Bus error's name.
  std::string call(const char* method, GVariant* arguments = nullptr, const char* interface = kInterface) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, kName, kPath, interface, method, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(error);
      std::string name = remote ? remote : error->message;
      g_free(remote);
      g_error_free(error);
      return name;
    }
    gchar* text = g_variant_print(reply, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(reply);
    return printed;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The delegate must be in place before start, because connections are judged as their first
    // calls arrive.
    listener.setDelegate(&delegate);
    ASSERT_TRUE(listener.start());
  }

  // Members are destroyed in reverse order, so the listener goes before the delegate and recorder
  // it uses.
  Recorder recorder;
  TestDelegate delegate{recorder};
  Listener listener{kName, kPath};
};

TEST_F(ListenerTest, ServesACallOnTheWorkerWithItsConnectionCurrent) {
  Client client;
  EXPECT_EQ(client.call("Echo", g_variant_new("(s)", "hello")), "('hello',)");
  EXPECT_EQ(client.call("WhoAmI"), "('" + client.name() + "',)");
  // The test thread has no current connection.
  EXPECT_EQ(Connection::current(), nullptr);
  std::lock_guard lock(delegate.mutex);
  // Two calls, but the delegate was asked once.
  EXPECT_EQ(delegate.asked, std::vector<std::string>{client.name()});
  // The methods ran on the worker, not on the test thread.
  EXPECT_FALSE(recorder.seen().threads.count(std::this_thread::get_id()));
}

TEST_F(ListenerTest, ARefusedClientIsDeniedEveryCallAndNothingRuns) {
  Client refused, accepted;
  {
    std::lock_guard lock(delegate.mutex);
    delegate.refused.insert(refused.name());
  }
  // Both calls are denied and neither reaches a method.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(refused.call("Echo", g_variant_new("(s)", "x")), kAccessDenied);
  EXPECT_EQ(recorder.seen().calls, 0);
  EXPECT_EQ(accepted.call("Echo", g_variant_new("(s)", "y")), "('y',)");
  std::lock_guard lock(delegate.mutex);
  // The refused client was asked about once, even though it called twice.
  EXPECT_EQ(delegate.asked, (std::vector<std::string>{refused.name(), accepted.name()}));
}

TEST_F(ListenerTest, TheRequirementDecidesWhoIsServed) {
  struct Case {
    const char* requirement;
    bool served;
  };
  // Only the test binary's own identifier and team pass; a requirement without the team clause is
  // rejected.
  const Case cases[] = {
      {kOwnRequirement, true},
      {"identifier \"io.quillmere.Test.Signed\" and anchor apple generic and certificate leaf[subject.OU] = \"OTHER\"",
       false},
      {"identifier \"io.quillmere.Other\" and anchor apple generic and certificate leaf[subject.OU] = \"TESTTEAM01\"",
       false},
      {"identifier \"io.quillmere.Test.Signed\"", false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(delegate.mutex);
      // Set before the client exists, so that client's first call is judged by this requirement.
      delegate.requirement = c.requirement;
    }
    // A new client per case makes the delegate run again with the new requirement.
    Client client;
    EXPECT_EQ(client.call("Echo", g_variant_new("(s)", "z")), c.served ? "('z',)" : kAccessDenied) << c.requirement;
  }
  // Only the one served case reached Echo.
  EXPECT_EQ(recorder.seen().calls, 1);
}

// Generic bus tools (gdbus, busctl) carry no signature: they may look at the
// object, but not call its methods. Another user may do neither.
TEST_F(ListenerTest, CallersOfTheSameUserMayIntrospectAndReadPropertiesWithoutMeetingTheRequirement) {
  Client client, refused;
  {
    std::lock_guard lock(delegate.mutex);
    delegate.requirement =
        "identifier \"io.quillmere.Other\" and anchor apple generic and certificate leaf[subject.OU] = \"TESTTEAM01\"";
    delegate.refused.insert(refused.name());
  }
  const char* kProperties = "org.freedesktop.DBus.Properties";
  const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
  struct Case {
    Client* client;
    const char* interface;
    const char* method;
    GVariant* arguments;
    std::string answer;
  };
  // The interface's methods are denied, but Properties answers an empty map for the test interface
  // and InvalidArgs for other interfaces, single properties, Set or missing arguments. Peer Ping
  // is answered, and even the refused client gets GetAll for the Properties interface.
  const Case cases[] = {
      {&client, kInterface, "Echo", g_variant_new("(s)", "x"), kAccessDenied},
      {&client, kProperties, "GetAll", g_variant_new("(s)", kInterface), "({},)"},
      {&client, kProperties, "GetAll", g_variant_new("(s)", "io.quillmere.Other"), kInvalidArgs},
      {&client, kProperties, "Get", g_variant_new("(ss)", kInterface, "Name"), kInvalidArgs},
      {&client, kProperties, "Set", g_variant_new("(ssv)", kInterface, "Name", g_variant_new_int32(1)), kInvalidArgs},
      {&client, kProperties, "GetAll", nullptr, kInvalidArgs},
      {&client, "org.freedesktop.DBus.Introspectable", "Nope", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
      {&client, "org.freedesktop.DBus.Peer", "Ping", nullptr, "()"},
      {&refused, kInterface, "Echo", g_variant_new("(s)", "x"), kAccessDenied},
      {&refused, kProperties, "GetAll", g_variant_new("(s)", kProperties), "({},)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.client->call(c.method, c.arguments, c.interface), c.answer) << c.interface << "." << c.method;
  }
  EXPECT_EQ(recorder.seen().calls, 0);

  // A real tool of the same user sees every interface and method.
  Outcome seen = run({"gdbus", "introspect", "--session", "--dest", kName, "--object-path", kPath});
  EXPECT_EQ(seen.status, 0) << seen.err;
  for (const char* expected : {"interface io.quillmere.Test.Protocol", "Echo(in  s text,", "WhoAmI(out s name);",
                               "interface org.freedesktop.DBus.Properties", "interface org.freedesktop.DBus.Peer"}) {
    EXPECT_NE(seen.out.find(expected), std::string::npos) << expected << " in " << seen.out;
  }
  // A client whose connection was refused before it had an interface still
  // learns the standard ones.
  std::string bare = refused.call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  // The refused client's introspection names the standard interfaces but not the test interface.
  EXPECT_NE(bare.find("org.freedesktop.DBus.Properties"), std::string::npos) << bare;
  EXPECT_EQ(bare.find(kInterface), std::string::npos) << bare;

  if (quillmere::testing::canActAsOtherUser()) {
    // The same introspection run as another user must fail with AccessDenied.
    std::vector<std::string> command = quillmere::testing::otherUserPrefix();
    command.insert(command.end(), {"gdbus", "introspect", "--session", "--dest", kName, "--object-path", kPath});
    Outcome other = run(command);
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find(kAccessDenied), std::string::npos) << other.out << other.err;
  }
}

TEST_F(ListenerTest, CallsOfAllClientsRunOneAtATimeOnOneThread) {
  Client first, second;
  std::vector<std::thread> callers;
  // Eight callers, four per client, call Slow at once; all must run one by one on a single thread.
  for (Client* client : {&first, &second}) {
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([client] { EXPECT_EQ(client->call("Slow"), "()"); });
    }
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(recorder.seen().calls, 8);
  EXPECT_EQ(recorder.seen().maxRunning, 1);
  EXPECT_EQ(recorder.seen().threads.size(), 1u);
}

TEST_F(ListenerTest, EachClientHasItsOwnObjectReleasedWhenTheClientLeaves) {
  Client first, second;
  // The first call of each client makes the delegate create its object.
  first.call("Echo", g_variant_new("(s)", "a"));
  second.call("Echo", g_variant_new("(s)", "b"));
  std::weak_ptr<Exported> firstObject, secondObject;
  {
    std::lock_guard lock(delegate.mutex);
    firstObject = delegate.objects[first.name()];
    secondObject = delegate.objects[second.name()];
  }
  ASSERT_FALSE(firstObject.expired());
  EXPECT_NE(firstObject.lock(), secondObject.lock());
  first.close();
  // Closing the first client's connection releases its object in time, while the second's remains.
  EXPECT_TRUE(eventually([&] { return firstObject.expired(); }));
  EXPECT_FALSE(secondObject.expired());
}

TEST_F(ListenerTest, ASendBarrierRunsAfterTheReplyOnTheBusThread) {
  Client client;
  EXPECT_EQ(client.call("Barrier"), "()");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(recorder.mutex);
    return recorder.barrierRan;
  }));
  std::lock_guard lock(recorder.mutex);
  // The barrier ran on a thread other than the worker where the methods ran.
  EXPECT_FALSE(recorder.threads.count(recorder.barrierThread));
}

TEST_F(ListenerTest, MalformedCallsAreAnsweredWithErrors) {
  Client client;
  EXPECT_EQ(client.call("Nope"), "org.freedesktop.DBus.Error.UnknownMethod");
  // A wrong argument type, an unknown interface and a method that never replies each get their own
  // D-Bus error.
  EXPECT_EQ(client.call("Echo", g_variant_new("(i)", 1)), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(client.call("Echo", g_variant_new("(s)", "x"), "io.quillmere.Other"),
            "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(client.call("Silent"), "org.freedesktop.DBus.Error.Failed");
  std::string xml = client.call("Introspect", nullptr, "org.freedesktop.DBus.Introspectable");
  EXPECT_NE(xml.find("<method name=\"Echo\">"), std::string::npos) << xml;
  EXPECT_EQ(client.call("Ping", nullptr, "org.freedesktop.DBus.Peer"), "()");
}

TEST_F(ListenerTest, FinishingGivesUpTheNameAfterAnsweringTheCallsReceived) {
  std::promise<void> open;
  {
    std::lock_guard lock(recorder.mutex);
    // Wait calls now block until open is set.
    recorder.gate = open.get_future().share();
  }
  // Created before the context is pushed; only its final synchronous call is used.
  Client client;
  // The calls' outcomes arrive through the client's main context, run here.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Client sender;
  std::vector<std::future<std::string>> outcomes;
  // The sender's asynchronous replies are dispatched in the pushed context.
  for (int i = 0; i < 3; ++i) outcomes.push_back(sender.callLater("Wait"));
  // Messages from one sender arrive in order: once a ping sent after the
  // calls is answered by the listener's process, the calls are in its hands.
  EXPECT_EQ(sender.call("Ping", nullptr, "org.freedesktop.DBus.Peer"), "()");
  // finishServing runs on its own thread because it returns only after the three blocked calls are
  // answered, which needs the gate opened here.
  std::thread finisher([&] { listener.finishServing(); });
  open.set_value();
  finisher.join();
  for (auto& outcome : outcomes) {
    // Runs the context until each reply has set its future.
    while (outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      g_main_context_iteration(context, TRUE);
    }
    EXPECT_EQ(outcome.get(), "()");
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  // All three calls received before finishing were served.
  EXPECT_EQ(recorder.seen().calls, 3);
  // The name is free: a new call finds nobody to serve it.
  EXPECT_EQ(client.call("Echo", g_variant_new("(s)", "x")), "org.freedesktop.DBus.Error.ServiceUnknown");
}

}  // namespace
}  // namespace quillmere::xpc
