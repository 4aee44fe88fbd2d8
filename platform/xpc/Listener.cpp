#include "platform/xpc/Listener.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/xpc/CodeSigning.h"

namespace quillmere::xpc {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

thread_local std::shared_ptr<Connection> tCurrentConnection;

std::string tupleSignature(const std::vector<Argument>& arguments) {
  std::string signature = "(";
  for (const auto& argument : arguments) signature += argument.type;
  return signature + ")";
}

// A call to a method of the bus daemon itself; null on failure.
GVariant* callBus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* replyType) {
  return g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusInterface, method, parameters,
                                     G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

}  // namespace

// ---- Reply ----

struct Reply::State {
  GDBusConnection* bus;
  GDBusMessage* call;
  std::string outSignature;
  std::atomic<bool> answered{false};

  State(GDBusConnection* connection, GDBusMessage* message)
      : bus(G_DBUS_CONNECTION(g_object_ref(connection))), call(G_DBUS_MESSAGE(g_object_ref(message))) {}
  ~State() {
    if (!answered.exchange(true)) sendMessage(g_dbus_message_new_method_error_literal(call, kFailed, "No reply"));
    g_object_unref(call);
    g_object_unref(bus);
  }

  void sendMessage(GDBusMessage* message) {
    if (!(g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)) {
      g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    g_object_unref(message);
  }
};

void Reply::send(GVariant* outArguments) const {
  g_variant_ref_sink(outArguments);
  if (!state_->answered.exchange(true)) {
    if (g_variant_is_of_type(outArguments, G_VARIANT_TYPE(state_->outSignature.c_str()))) {
      GDBusMessage* message = g_dbus_message_new_method_reply(state_->call);
      g_dbus_message_set_body(message, outArguments);
      state_->sendMessage(message);
    } else {
      state_->sendMessage(g_dbus_message_new_method_error_literal(state_->call, kFailed, "Malformed reply"));
    }
  }
  g_variant_unref(outArguments);
}

void Reply::sendError(const char* errorName, const char* message) const {
  if (!state_->answered.exchange(true)) {
    state_->sendMessage(g_dbus_message_new_method_error_literal(state_->call, errorName, message));
  }
}

// ---- Interface ----

struct Interface::Table {
  std::string name;
  std::vector<Method> methods;
};

Interface::Interface(std::string name) : table_(std::make_shared<Table>()) { table_->name = std::move(name); }

void Interface::addMethod(std::string name, std::vector<Argument> in, std::vector<Argument> out,
                          std::type_index objectType, Invoke invoke) {
  std::string inSignature = tupleSignature(in);
  std::string outSignature = tupleSignature(out);
  table_->methods.push_back(Method{std::move(name), std::move(in), std::move(out), std::move(inSignature),
                                   std::move(outSignature), objectType, std::move(invoke)});
}

const std::string& Interface::name() const { return table_->name; }
const std::vector<Interface::Method>& Interface::methods() const { return table_->methods; }

const Interface::Method* Interface::find(std::string_view member) const {
  for (const auto& method : table_->methods) {
    if (method.name == member) return &method;
  }
  return nullptr;
}

namespace {

// The introspection document of the object, with the exported interface
// when there is one.
std::string introspectionDocument(const Interface* exported) {
  std::string xml =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" direction=\"out\"/></method>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
      "    <method name=\"Ping\"/>\n"
      "    <method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/></method>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
      "    <method name=\"Get\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
      "<arg name=\"property_name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/>"
      "</method>\n"
      "    <method name=\"GetAll\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
      "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>\n"
      "    <method name=\"Set\"><arg name=\"interface_name\" type=\"s\" direction=\"in\"/>"
      "<arg name=\"property_name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"in\"/>"
      "</method>\n"
      "    <signal name=\"PropertiesChanged\"><arg name=\"interface_name\" type=\"s\"/>"
      "<arg name=\"changed_properties\" type=\"a{sv}\"/><arg name=\"invalidated_properties\" type=\"as\"/>"
      "</signal>\n"
      "  </interface>\n";
  if (exported != nullptr) {
    xml += "  <interface name=\"" + exported->name() + "\">\n";
    for (const auto& method : exported->methods()) {
      xml += "    <method name=\"" + method.name + "\">\n";
      for (const auto& argument : method.in) {
        xml += "      <arg name=\"" + argument.name + "\" type=\"" + argument.type + "\" direction=\"in\"/>\n";
      }
      for (const auto& argument : method.out) {
        xml += "      <arg name=\"" + argument.name + "\" type=\"" + argument.type + "\" direction=\"out\"/>\n";
      }
      xml += "    </method>\n";
    }
    xml += "  </interface>\n";
  }
  return xml + "</node>\n";
}

// Introspectable and Properties for the object (Peer is GDBus's own). The
// object has no properties: GetAll answers an empty map for the interfaces it
// has, Get and Set find nothing.
void answerStandardCall(const Interface* exported, GDBusMessage* message, const Reply& reply,
                        std::string& outSignature) {
  const char* interfaceName = g_dbus_message_get_interface(message);
  const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  const std::string signature = g_dbus_message_get_signature(message) ? g_dbus_message_get_signature(message) : "";
  if (g_strcmp0(interfaceName, kIntrospectable) == 0) {
    if (member != "Introspect") return reply.sendError(kUnknownMethod, "No such method");
    if (!signature.empty()) return reply.sendError(kInvalidArgs, "Expected arguments ()");
    outSignature = "(s)";
    return reply.send(g_variant_new("(s)", introspectionDocument(exported).c_str()));
  }
  if (member != "Get" && member != "GetAll" && member != "Set") {
    return reply.sendError(kUnknownMethod, "No such method");
  }
  const std::string expected = member == "GetAll" ? "s" : member == "Get" ? "ss" : "ssv";
  if (signature != expected) return reply.sendError(kInvalidArgs, ("Expected arguments (" + expected + ")").c_str());
  const gchar* asked = nullptr;
  g_variant_get_child(g_dbus_message_get_body(message), 0, "&s", &asked);
  const bool known = g_strcmp0(asked, kIntrospectable) == 0 || g_strcmp0(asked, kPeer) == 0 ||
                     g_strcmp0(asked, kProperties) == 0 || (exported != nullptr && exported->name() == asked);
  if (!known) return reply.sendError(kInvalidArgs, "No such interface");
  if (member != "GetAll") return reply.sendError(kInvalidArgs, "No such property");
  outSignature = "(a{sv})";
  reply.send(g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

}  // namespace

std::string Interface::introspectionXml() const { return introspectionDocument(this); }

// ---- Connection ----

Connection::Connection(std::string uniqueName) : uniqueName_(std::move(uniqueName)) {}

std::shared_ptr<Connection> Connection::current() { return tCurrentConnection; }

namespace {

struct Barrier {
  GDBusConnection* bus;
  std::function<void()> callback;
};

void onFlushed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Barrier> barrier(static_cast<Barrier*>(data));
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
  g_object_unref(barrier->bus);
  barrier->callback();
}

}  // namespace

// ---- Listener ----

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  Listener* owner;
  std::string busName;
  std::string objectPath;
  ListenerDelegate* delegate = nullptr;

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  guint filterId = 0;
  guint leavingSubscription = 0;
  bool ownsName = false;
  std::thread loopThread;

  // The serial worker.
  std::thread worker;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  // When the filter last took a call for the object (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> lastCallArrival{0};

  // Known clients, touched only on the worker.
  struct Client {
    std::shared_ptr<Connection> connection;
    bool accepted = false;
    std::optional<Requirement> requirement;
    pid_t pid = 0;
    std::optional<uid_t> uid;
  };
  std::unordered_map<std::string, Client> clients;

  State(Listener* listener, std::string name, std::string path)
      : owner(listener), busName(std::move(name)), objectPath(std::move(path)) {}

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // ---- worker ----

  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
    return true;
  }

  void runWorker() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !tasks.empty(); });
        if (tasks.empty()) break;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  // ---- incoming calls (filter on GDBus's own thread) ----

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state || g_strcmp0(g_dbus_message_get_path(message), state->objectPath.c_str()) != 0) return message;
    if (g_strcmp0(g_dbus_message_get_interface(message), kPeer) == 0) return message;  // GDBus answers these
    state->lastCallArrival.store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::shared_ptr<GDBusMessage> call(message, g_object_unref);
    std::weak_ptr<State> weak = state;
    if (!state->post([weak, call] {
          if (auto self = weak.lock()) self->dispatch(call.get());
        })) {
      return nullptr;  // stopping: the call is dropped with the listener
    }
    return nullptr;  // consumed; the worker answers
  }

  static void deleteWeak(gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); }

  void dispatch(GDBusMessage* message) {
    Reply reply(std::make_shared<Reply::State>(bus, message));
    const char* sender = g_dbus_message_get_sender(message);
    Client* client = sender ? clientFor(sender) : nullptr;
    const char* interfaceName = g_dbus_message_get_interface(message);
    // Generic bus tools may look at the object whether or not they could call
    // it: introspection and properties answer any caller of the service's own
    // user. The exported methods stay behind the checks below.
    if (g_strcmp0(interfaceName, kIntrospectable) == 0 || g_strcmp0(interfaceName, kProperties) == 0) {
      if (client == nullptr || client->uid != ::getuid()) {
        reply.sendError(kAccessDenied, "Connection refused");
        return;
      }
      const auto& exported = client->connection->exportedInterface_;
      answerStandardCall(exported ? &*exported : nullptr, message, reply, reply.state_->outSignature);
      return;
    }
    if (client == nullptr || !client->accepted) {
      reply.sendError(kAccessDenied, "Connection refused");
      return;
    }
    Connection& connection = *client->connection;
    if (connection.codeSigningRequirement_ &&
        !(client->requirement && client->uid == ::getuid() && processMeetsRequirement(client->pid, *client->requirement))) {
      reply.sendError(kAccessDenied, "The caller does not meet the code-signing requirement");
      return;
    }
    if (!connection.exportedInterface_) {
      reply.sendError(kUnknownObject, "Nothing is exported");
      return;
    }
    const Interface& interface = *connection.exportedInterface_;
    const char* member = g_dbus_message_get_member(message);
    if (interfaceName != nullptr && interface.name() != interfaceName) {
      reply.sendError(kUnknownInterface, "No such interface");
      return;
    }
    const Interface::Method* method = interface.find(member ? member : "");
    if (method == nullptr) {
      reply.sendError(kUnknownMethod, "No such method");
      return;
    }
    const char* signature = g_dbus_message_get_signature(message);
    if (method->inSignature != "(" + std::string(signature ? signature : "") + ")") {
      reply.sendError(kInvalidArgs, ("Expected arguments " + method->inSignature).c_str());
      return;
    }
    if (!connection.exportedObject_ || connection.exportedObjectType_ != method->objectType) {
      reply.sendError(kUnknownObject, "No object for this interface");
      return;
    }
    reply.state_->outSignature = method->outSignature;
    GVariant* arguments = g_dbus_message_get_body(message);
    GVariant* empty = arguments ? nullptr : g_variant_ref_sink(g_variant_new("()"));
    std::shared_ptr<Connection> keep = client->connection;  // a leaving client must not free it mid-call
    tCurrentConnection = keep;
    method->invoke(keep->exportedObject_.get(), arguments ? arguments : empty, reply);
    tCurrentConnection.reset();
    if (empty) g_variant_unref(empty);
  }

  // The client of this unique name, made (and offered to the delegate) on its
  // first call; null when the client has already left the bus.
  Client* clientFor(const std::string& sender) {
    if (auto it = clients.find(sender); it != clients.end()) return &it->second;
    Client client;
    client.connection = std::make_shared<Connection>(sender);
    client.connection->listener_ = owner;
    client.connection->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    client.connection->context_ = g_main_context_ref(context);
    GVariant* credentials = callBus(bus, "GetConnectionCredentials", g_variant_new("(s)", sender.c_str()), "(a{sv})");
    if (credentials == nullptr) return nullptr;  // it has left the bus already
    GVariant* map = g_variant_get_child_value(credentials, 0);
    guint32 value = 0;
    if (g_variant_lookup(map, "ProcessID", "u", &value)) client.pid = static_cast<pid_t>(value);
    if (g_variant_lookup(map, "UnixUserID", "u", &value)) client.uid = static_cast<uid_t>(value);
    g_variant_unref(map);
    g_variant_unref(credentials);

    Connection& connection = *client.connection;
    client.accepted = delegate != nullptr && delegate->shouldAcceptNewConnection(*owner, connection) && connection.resumed_;
    if (client.accepted && connection.codeSigningRequirement_) {
      client.requirement = parseRequirement(*connection.codeSigningRequirement_);
    }
    return &clients.emplace(sender, std::move(client)).first->second;
  }

  static void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    const gchar* name = nullptr;
    const gchar* newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &newOwner);
    if (name[0] != ':' || newOwner[0] != '\0') return;  // only a unique name going away is a client leaving
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!state) return;
    std::weak_ptr<State> weak = state;
    // On the worker, behind the calls already received from that client.
    state->post([weak, leaving = std::string(name)] {
      if (auto self = weak.lock()) self->endClient(leaving);
    });
  }

  void endClient(const std::string& name) {
    clients.erase(name);
  }

  // ---- starting and stopping ----

  bool connect(bool exitOnClose) {
    GError* error = nullptr;
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (bus != nullptr) {
      // Clients leaving the bus; reported on the bus thread. Subscribed before
      // any call is taken, so no departure can go unseen.
      leavingSubscription = g_dbus_connection_signal_subscribe(
          bus, kBusName, kBusInterface, "NameOwnerChanged", kBusPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          onNameOwnerChanged, new std::weak_ptr<State>(weak_from_this()), deleteWeak);
    }
    g_main_context_pop_thread_default(context);
    g_clear_error(&error);
    if (bus == nullptr) return false;
    g_dbus_connection_set_exit_on_close(bus, exitOnClose);
    filterId = g_dbus_connection_add_filter(bus, filter, new std::weak_ptr<State>(weak_from_this()), deleteWeak);
    worker = std::thread([this] { runWorker(); });

    // Calls that activated this process wait in the bus until the name is
    // taken; the filter and the worker are ready for them by now.
    GVariant* result = callBus(bus, "RequestName", g_variant_new("(su)", busName.c_str(), 4u /* do not queue */), "(u)");
    guint32 answer = 0;
    if (result != nullptr) {
      g_variant_get(result, "(u)", &answer);
      g_variant_unref(result);
    }
    ownsName = answer == 1 /* primary owner */ || answer == 4 /* already owner */;
    return ownsName;
  }

  void releaseName() {
    if (!ownsName) return;
    ownsName = false;
    if (GVariant* result = callBus(bus, "ReleaseName", g_variant_new("(s)", busName.c_str()), "(u)")) {
      g_variant_unref(result);
    }
  }

  // Calls that reach this process after its name has gone: a client that
  // follows the name's owner (a GDBusProxy does) sends to the owner's unique
  // name, and one that has not yet heard that the owner changed still sends
  // here. Each is served like any other call; the process stays until none
  // has come for kQuietBeforeLeaving, but no longer than kLateCallersLimit
  // after the release. A client that keeps calling this process for longer
  // has bound itself to it and finds it gone.
  void serveLateCallers() {
    const auto limit = std::chrono::steady_clock::now() + kLateCallersLimit;
    for (;;) {
      waitForWorker();
      const auto now = std::chrono::steady_clock::now();
      const auto quietFrom = std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(lastCallArrival.load())) +
                             kQuietBeforeLeaving;
      if (now >= quietFrom || now >= limit) return;
      std::this_thread::sleep_until(std::min(quietFrom, limit));
    }
  }

  // Waits until the bus daemon has taken every reply sent so far. Writing
  // them to the socket is not enough: once this process has ended, the
  // daemon's next write to it (a NameOwnerChanged signal, which the listener
  // subscribes to, say) fails, and the daemon then drops the connection
  // without reading what is still in its socket; those replies' callers
  // would get NoReply. The daemon handles a connection's messages in order,
  // so once it has answered a call of ours it has passed on every reply sent
  // before that call.
  void deliverReplies() {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    if (GVariant* id = callBus(bus, "GetId", nullptr, "(s)")) g_variant_unref(id);
  }

  void waitForWorker() {
    if (!worker.joinable() || std::this_thread::get_id() == worker.get_id()) return;
    std::promise<void> reached;
    if (post([&reached] { reached.set_value(); })) reached.get_future().wait();
  }

  void stop() {
    if (bus != nullptr) {
      releaseName();
      g_dbus_connection_remove_filter(bus, filterId);
    }
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    if (worker.joinable()) worker.join();
    clients.clear();
    if (bus != nullptr) g_dbus_connection_signal_unsubscribe(bus, leavingSubscription);
    if (loopThread.joinable()) {
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, context);
      g_source_unref(quit);
      loopThread.join();
    }
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
  }
};

Listener::Listener(std::string busName, std::string objectPath)
    : state_(std::make_shared<State>(this, std::move(busName), std::move(objectPath))) {}

Listener::~Listener() { state_->stop(); }

void Listener::setDelegate(ListenerDelegate* delegate) { state_->delegate = delegate; }

void Listener::resume() {
  if (!state_->connect(/*exitOnClose=*/true)) std::exit(EXIT_FAILURE);
  g_main_context_push_thread_default(state_->context);
  for (;;) g_main_loop_run(state_->loop);
}

bool Listener::start() {
  if (!state_->connect(/*exitOnClose=*/false)) return false;
  state_->loopThread = std::thread([state = state_.get()] {
    g_main_context_push_thread_default(state->context);
    g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  return true;
}

void Listener::finishServing() {
  if (state_->bus == nullptr) return;
  // The calls received so far run while the name is still ours, so that no
  // new process starts on it and works in the same places meanwhile; then
  // the name goes, and the calls that came in during the first wait are
  // answered too.
  state_->waitForWorker();
  state_->releaseName();
  state_->waitForWorker();
  state_->serveLateCallers();
  state_->deliverReplies();
}

void Connection::scheduleSendBarrier(std::function<void()> callback) {
  if (bus_ == nullptr) {
    callback();
    return;
  }
  // The flush starts on the bus thread, so that its completion is reported
  // there; it covers every message sent before it started, the replies sent
  // before this barrier among them.
  GSource* start = g_idle_source_new();
  g_source_set_callback(
      start,
      [](gpointer data) -> gboolean {
        auto* barrier = static_cast<Barrier*>(data);
        g_dbus_connection_flush(barrier->bus, nullptr, onFlushed, barrier);
        return G_SOURCE_REMOVE;
      },
      new Barrier{G_DBUS_CONNECTION(g_object_ref(bus_)), std::move(callback)}, nullptr);
  g_source_attach(start, context_);
  g_source_unref(start);
}

Connection::~Connection() {
  if (bus_ != nullptr) g_object_unref(bus_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

}  // namespace quillmere::xpc
