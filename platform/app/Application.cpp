#include "platform/app/Application.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include "platform/app/MainThread.h"

namespace quillmere::app {
namespace {

gboolean finishLaunching(gpointer data) {
  auto* application = static_cast<Application*>(data);
  if (application->delegate() != nullptr) application->delegate()->applicationDidFinishLaunching();
  return G_SOURCE_REMOVE;
}

gboolean terminateOnSignal(gpointer data) {
  static_cast<Application*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

Application& Application::sharedApplication() {
  static Application application;
  return application;
}

void Application::run() {
  terminating_ = false;
  const guint onTerm = g_unix_signal_add(SIGTERM, terminateOnSignal, this);
  const guint onInt = g_unix_signal_add(SIGINT, terminateOnSignal, this);
  // Launching finishes before any other event the loop has waiting.
  g_idle_add_full(G_PRIORITY_HIGH, finishLaunching, this, nullptr);
  runMainLoop();
  g_source_remove(onTerm);
  g_source_remove(onInt);
}

void Application::terminate() {
  if (terminating_) return;
  terminating_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  quitMainLoop();
}

}  // namespace quillmere::app
