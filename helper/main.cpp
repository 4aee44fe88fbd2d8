// Quillmere Helper: runs until the session or the user ends it.
#include <glib.h>
#include <malloc.h>

#include <cstdio>
#include <memory>

#include "helper/AppDelegate.h"
#include "httpserver/Server.h"
#include "platform/app/Application.h"
#include "platform/app/Executor.h"
#include "platform/foundation/LocalizedString.h"
#include "platform/processes/Processes.h"
#include "quillmere/InstallLayout.h"

int main() {
  using namespace quillmere;
  // Before anything can start a thread: SIGTERM and SIGINT then end the
  // helper even when its main thread is stuck in a library call.
  app::Application::receiveTerminationSignals();
  // Room for every connection the local server takes and for the libraries
  // beside them (the server takes fewer where the hard limit allows less).
  // Only as far as that: the programs the helper launches inherit the soft
  // limit, and a program that waits with select() fails past 1024.
  processes::raiseOpenFileLimit(helper::kMaxConnections + helper::kReservedDescriptors);
  // Each play starts new streaming threads; with an arena of its own per
  // thread, the memory they free stays spread over many arenas and the
  // helper grows with every play. Two arenas keep it flat.
  mallopt(M_ARENA_MAX, 2);
  g_set_application_name("Quillmere Helper");
  // The program's name is its desktop file's ID, as GLib applications do:
  // desktop shells find the helper's name, icon and notification settings
  // from it.
  g_set_prgname("io.quillmere.Quillmere.Helper");
  setUpLocalizedStrings("quillmere-helper", build::kLocaleFolder);

  app::Application& application = app::Application::sharedApplication();
  // The application does not own its delegate; this one lives as long as the
  // process (never destroyed, so nothing of it runs at exit).
  static auto* const delegate = new std::shared_ptr<helper::AppDelegate>(std::make_shared<helper::AppDelegate>());
  application.setDelegate(delegate->get());
  application.run();

  // Terminated: end the background threads, then let the stopped server's
  // last connection work finish, before static objects are destroyed. After
  // a signal, all of it must be over within app::kOrderlyExitBound.
  app::shutdownBackgroundExecutor();
  http::EventPool::finishDefaultPool();
  std::fflush(nullptr);
  return 0;
}
