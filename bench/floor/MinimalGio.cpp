// Links GIO (with GObject and GLib), registers the bus connection type and
// ends: the least a GIO program does at start, without touching the bus.
#include <gio/gio.h>

int main() {
  g_type_ensure(G_TYPE_DBUS_CONNECTION);
  return 0;
}
