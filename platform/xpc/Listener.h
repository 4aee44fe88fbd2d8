// A service on the D-Bus session bus, in the shape of a listener that accepts
// connections and exports one object to each.
//
// - The listener owns a bus name and serves one object path.
// - A connection is one client's unique bus name. The first call of a new
//   client creates its Connection and offers it to the listener's delegate,
//   once. A connection the delegate refuses (or does not resume) answers every
//   call with org.freedesktop.DBus.Error.AccessDenied, and so does one whose
//   client does not meet its code-signing requirement; no operation runs for
//   them. A connection ends, and releases its exported object, when its
//   client leaves the bus.
// - Every call of every connection runs on one serial worker thread, never on
//   the bus thread, in the order the calls arrived. While a call runs,
//   Connection::current() is its connection.
// - The bus thread (the thread that runs the listener's main loop) runs the
//   send-barrier callbacks.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quillmere::xpc {

class Connection;
class Listener;

// The answer to one call. Copies share the call; only the first answer is
// sent. A call that is never answered gets org.freedesktop.DBus.Error.Failed
// once the last copy is gone, so a client never waits for nothing.
class Reply {
 public:
  // Answers with the method's out arguments, a tuple (a floating value is
  // consumed). A value of another type than the method declares is not sent;
  // the client gets org.freedesktop.DBus.Error.Failed instead.
  void send(GVariant* outArguments) const;
  // Answers with a D-Bus error.
  void sendError(const char* errorName, const char* message) const;

 private:
  friend class Listener;
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Argument {
  std::string name;
  std::string type;  // a single complete D-Bus type
};

// An exported interface: its name and, per method, its arguments and how a
// call reaches the exported object. Copies share the same table.
class Interface {
 public:
  using Invoke = std::function<void(void* object, GVariant* arguments, const Reply& reply)>;
  struct Method {
    std::string name;
    std::vector<Argument> in;
    std::vector<Argument> out;
    std::string inSignature;   // "(...)" of the in arguments
    std::string outSignature;  // "(...)" of the out arguments
    std::type_index objectType;
    Invoke invoke;
  };

  explicit Interface(std::string name);

  // Adds a method whose calls go to an exported object of type T. The
  // handler receives the call's arguments as the tuple of the in types.
  template <class T>
  Interface& method(std::string name, std::vector<Argument> in, std::vector<Argument> out,
                    std::function<void(T& object, GVariant* arguments, const Reply& reply)> handler) {
    addMethod(std::move(name), std::move(in), std::move(out), std::type_index(typeid(T)),
              [handler = std::move(handler)](void* object, GVariant* arguments, const Reply& reply) {
                handler(*static_cast<T*>(object), arguments, reply);
              });
    return *this;
  }

  const std::string& name() const;
  const Method* find(std::string_view member) const;
  const std::vector<Method>& methods() const;
  // The introspection document of an object exporting this interface.
  std::string introspectionXml() const;

 private:
  void addMethod(std::string name, std::vector<Argument> in, std::vector<Argument> out, std::type_index objectType,
                 Invoke invoke);
  struct Table;
  std::shared_ptr<Table> table_;
};

// One client of the listener.
class Connection {
 public:
  // Made by the listener for each new client; tests of a delegate make their own.
  explicit Connection(std::string uniqueName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& uniqueName() const { return uniqueName_; }

  void setExportedInterface(Interface interface) { exportedInterface_ = std::move(interface); }
  template <class T>
  void setExportedObject(std::shared_ptr<T> object) {
    exportedObjectType_ = std::type_index(typeid(T));
    exportedObject_ = std::move(object);
  }
  // Only a client that meets this requirement (see CodeSigning.h) is served.
  void setCodeSigningRequirement(std::string requirement) { codeSigningRequirement_ = std::move(requirement); }
  void resume() { resumed_ = true; }

  const std::optional<Interface>& exportedInterface() const { return exportedInterface_; }
  const std::shared_ptr<void>& exportedObject() const { return exportedObject_; }
  std::type_index exportedObjectType() const { return exportedObjectType_; }
  const std::optional<std::string>& codeSigningRequirement() const { return codeSigningRequirement_; }
  bool isResumed() const { return resumed_; }

  // Runs callback on the bus thread once every reply sent on this connection
  // before the barrier has been written to the bus.
  void scheduleSendBarrier(std::function<void()> callback);

  // The connection of the call being handled on this thread; null outside a call.
  static std::shared_ptr<Connection> current();

  // The listener that made this connection; null for one made by hand.
  Listener* listener() const { return listener_; }
  // The bus connection this client's calls arrive on, the one that owns the
  // listener's bus name (a reference); null for a connection made by hand.
  GDBusConnection* busConnection() const { return bus_; }

 private:
  friend class Listener;
  std::string uniqueName_;
  std::optional<Interface> exportedInterface_;
  std::shared_ptr<void> exportedObject_;
  std::type_index exportedObjectType_ = std::type_index(typeid(void));
  std::optional<std::string> codeSigningRequirement_;
  bool resumed_ = false;
  Listener* listener_ = nullptr;     // the listener that made it (a reference)
  GDBusConnection* bus_ = nullptr;   // the listener's bus connection (a reference)
  GMainContext* context_ = nullptr;  // the bus thread's context (a reference)
};

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Asked once per new client, on the worker. Answer true only after setting
  // up and resuming the connection.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& newConnection) = 0;
};

// After finishServing has given up the name: how long no call may have come
// before the process may end, and the longest it waits for that.
inline constexpr std::chrono::milliseconds kQuietBeforeLeaving{250};
inline constexpr std::chrono::milliseconds kLateCallersLimit{5000};

class Listener {
 public:
  // A listener for busName and objectPath on the session bus. Nothing is
  // served before resume() or start().
  Listener(std::string busName, std::string objectPath);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The delegate, not owned; it must outlive the listener's serving.
  void setDelegate(ListenerDelegate* delegate);

  // Connects to the session bus, takes the bus name and serves; the calling
  // thread becomes the bus thread and runs the loop until the process ends,
  // which it does with the bus. The process exits with status 1 when the bus
  // or the name cannot be had.
  [[noreturn]] void resume();

  // Serves as resume() does but runs the bus loop on a thread of its own and
  // returns: true once the name is owned, false when the bus or the name
  // cannot be had. The destructor stops serving.
  bool start();

  // Gives up the bus name, so that the next call starts a new process, and
  // waits until every call received before that has been answered and the
  // bus daemon has taken the answers. The calls received before this is
  // called are answered while the name is still owned, so that a new process
  // does not start while they run. Calls that still come to this process
  // afterwards (addressed to its unique name by a client that has not yet
  // heard of the new owner) are served too, until none has come for
  // kQuietBeforeLeaving, for at most kLateCallersLimit. For a process about
  // to end itself. Not on the worker.
  void finishServing();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::xpc
