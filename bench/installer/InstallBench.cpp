// Installing and removing one pack among many: through the bus (a private bus
// that starts the build's service on demand) and called directly in this
// process, where the time spent synchronizing preference files is measured.
// No Dictionary app is running.
//
//   quillmere_bench_install prepare HOME PACKS   lists naming PACKS packs, as if
//                                                they were installed (the Packs
//                                                folder comes from
//                                                quillmere_bench_links_generate)
//   quillmere_bench_install bus HOME PACK RUNS   RUNS times AddDictionary then
//                                                RemoveDictionary of PACK
//   quillmere_bench_install direct HOME PACK RUNS the same in this process, with
//                                                the synchronizing time, and the
//                                                rebuild and the cache clearing
//                                                on their own
//
// Figures are medians in milliseconds. This program is signed as the main
// application, so the service serves it.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installer/QuillmereInstaller.h"
#include "platform/preferences/Preferences.h"
#include "tests/support/PrivateBus.h"

namespace {

using quillmere::installer::InstallerEnvironment;
using quillmere::installer::QuillmereInstaller;
namespace preferences = quillmere::preferences;
using Clock = std::chrono::steady_clock;

// Returns the time since start in milliseconds as a double, so sub-millisecond times are kept; for
// example 1250 microseconds gives 1.25.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value so sorting leaves the caller's vector alone; an odd count gives the
// middle value, an even count the mean of the two middle ones (for example 4, 1, 3, 2 sorts to 1,
// 2, 3, 4 and gives 2.5), and no samples give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Zero-pads to three digits, for example 7 gives "p007", the same form
// quillmere_bench_links_generate uses for its pack folders.
std::string packName(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "p%03d", index);
  return name;
}

// The real preference files, with the time spent synchronizing them added up.
class TimedStore final : public preferences::Store {
 public:
  // Reading and writing values go straight to the file store untimed; only synchronize adds to the
  // figures.
  std::optional<preferences::Value> copyValue(const std::string& key, const preferences::Domain& domain) override {
    return preferences::fileStore().copyValue(key, domain);
  }
  void setValue(const std::string& key, const std::optional<preferences::Value>& value,
                const preferences::Domain& domain) override {
    preferences::fileStore().setValue(key, value, domain);
  }
  // Times only the forwarded synchronization and adds it to syncMs, which keeps growing until the
  // caller resets it, while syncs counts every call over the whole program.
  bool synchronize(const preferences::Domain& domain) override {
    const auto start = Clock::now();
    const bool done = preferences::fileStore().synchronize(domain);
    syncMs += msSince(start);
    ++syncs;
    return done;
  }
  void discardPendingChanges() override { preferences::fileStore().discardPendingChanges(); }
  // Reset by direct before each timed request, so after the request it holds that request's
  // synchronizing time alone.
  double syncMs = 0;
  int syncs = 0;
};

// Per pack it adds two spell-server entries (name plus "_a" and "_b", each paired with "Open") and
// one bundle path used in both the active and the available lists; for 2 packs that gives 4
// spell-server entries, 3 active entries and 2 available ones.
void prepare(int packs) {
  const std::string home = std::getenv("HOME");
  preferences::Array spellServers, active, available;
  for (int index = 0; index < packs; ++index) {
    const std::string name = packName(index);
    for (const char* suffix : {"_a", "_b"}) {
      spellServers.emplace_back(preferences::Array{preferences::Value(name + suffix), preferences::Value("Open")});
    }
    const std::string bundle = home + "/Library/Containers/com.apple.Dictionary/Data/Library/Dictionaries/D" + name +
                               ".dictionary";
    active.emplace_back(bundle);
    available.emplace_back(bundle);
  }
  // The active list gets one entry more than the packs, so it never names only packs.
  active.emplace_back("com.apple.dictionary.NOAD");
  const auto global = preferences::Domain::global();
  const auto services = preferences::Domain::application("com.apple.DictionaryServices");
  const auto app = preferences::Domain::application(
      home + "/Library/Containers/com.apple.Dictionary/Data/Library/Preferences/com.apple.Dictionary");
  // The same array goes under both spell-server keys of the global domain.
  preferences::setValue("NSSpellServers", preferences::Value(spellServers), global);
  preferences::setValue("NSPreferredSpellServers", preferences::Value(spellServers), global);
  preferences::setValue("DCSActiveDictionaries", preferences::Value(active), services);
  preferences::setValue("last available dictionaries", preferences::Value(available), app);
  // Stops at the first domain that fails to synchronize and exits with status 1, leaving any later
  // domain unwritten.
  if (!preferences::synchronize(global) || !preferences::synchronize(services) || !preferences::synchronize(app)) {
    std::fprintf(stderr, "could not write the preferences\n");
    std::exit(1);
  }
  std::printf("lists name %d packs\n", packs);
}

// Times the whole blocking call, reply included, with a 300000 ms timeout; the reply must be a
// tuple holding one string-to-variant map, and a non-empty map counts as a failure and exits, so
// only successful calls return a time.
double callBus(quillmere::testing::PrivateBus& bus, const char* method, GVariant* arguments) {
  const auto start = Clock::now();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.connection(), "io.quillmere.Quillmere.Installer",
                                                "/io/quillmere/Quillmere/Installer",
                                                "io.quillmere.QuillmereInstallerProtocol", method, arguments,
                                                G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 300000, nullptr,
                                                &error);
  const double elapsed = msSince(start);
  if (reply == nullptr) {
    std::fprintf(stderr, "%s failed: %s\n", method, error->message);
    std::exit(1);
  }
  // The map is the reply tuple's only child; it is released together with the reply before
  // returning.
  GVariant* map = g_variant_get_child_value(reply, 0);
  if (g_variant_n_children(map) != 0) {
    gchar* text = g_variant_print(map, FALSE);
    std::fprintf(stderr, "%s replied %s\n", method, text);
    std::exit(1);
  }
  g_variant_unref(map);
  g_variant_unref(reply);
  return elapsed;
}

// The private bus starts the service from QUILLMERE_BENCH_SERVICE_FOLDER, with home as the
// service's home.
void viaBus(const std::string& home, const std::string& pack, int runs) {
  quillmere::testing::PrivateBus bus(QUILLMERE_BENCH_SERVICE_FOLDER);
  bus.setActivationHome(home);
  // Its time is dropped, so starting the service stays out of the medians.
  callBus(bus, "RecreateSymlinks", nullptr);  // starts the service
  std::vector<double> add, remove;
  // Each run adds and then removes the same pack, so every run starts from the same installed
  // state.
  for (int run = 0; run < runs; ++run) {
    add.push_back(callBus(bus, "AddDictionary", g_variant_new("(sb)", pack.c_str(), TRUE)));
    remove.push_back(callBus(bus, "RemoveDictionary", g_variant_new("(s)", pack.c_str())));
  }
  std::printf("bus: AddDictionary median %.1f ms, RemoveDictionary median %.1f ms (%d runs each)\n", median(add),
              median(remove), runs);
}

// The installer runs in this process with the timing store as its preference store.
void direct(const std::string& pack, int runs) {
  // The change notification goes to a bus of the benchmark's own.
  quillmere::testing::PrivateBus bus(QUILLMERE_BENCH_SERVICE_FOLDER);
  const quillmere::SystemVersion version;
  TimedStore store;
  const InstallerEnvironment environment{.systemVersion = version, .preferenceStore = store};
  QuillmereInstaller installer(environment);
  // Exits on any error; it serves both as the reply callback and as a check on the optional error
  // the rebuild returns.
  const auto ignore = [](const std::optional<quillmere::Error>& error) {
    if (error) {
      std::fprintf(stderr, "failed: %s\n", error->description.c_str());
      std::exit(1);
    }
  };
  std::vector<double> add, addSync, remove, removeSync, rebuild, caches;
  for (int run = 0; run < runs; ++run) {
    // Resetting before each request keeps addSync and removeSync to one request each.
    store.syncMs = 0;
    auto start = Clock::now();
    installer.addDictionary(pack, true, ignore);
    add.push_back(msSince(start));
    addSync.push_back(store.syncMs);

    store.syncMs = 0;
    start = Clock::now();
    installer.removeDictionary(pack, ignore);
    remove.push_back(msSince(start));
    removeSync.push_back(store.syncMs);

    // The rebuild and the cache clearing are timed on their own, after each add and remove pair,
    // without resetting syncMs.
    start = Clock::now();
    ignore(installer.recreateSymlinksExcluding(pack));
    rebuild.push_back(msSince(start));
    start = Clock::now();
    installer.clearCachesWithReply(ignore);
    caches.push_back(msSince(start));
  }
  // Divides all synchronizations by two requests per run; any made during the separate rebuild or
  // cache clearing are counted too.
  const double syncs = static_cast<double>(store.syncs) / runs / 2;
  // The share is median against median, for example a 20 ms add with a 5 ms synchronizing median
  // prints 25.0%.
  std::printf("direct: AddDictionary median %.1f ms, of which synchronizing preferences %.1f ms (%.1f%%)\n", median(add),
              median(addSync), 100 * median(addSync) / median(add));
  std::printf("direct: RemoveDictionary median %.1f ms, of which synchronizing preferences %.1f ms (%.1f%%)\n",
              median(remove), median(removeSync), 100 * median(removeSync) / median(remove));
  std::printf("direct: %.0f synchronizations per request; on their own: link rebuild %.1f ms, cache clearing %.1f ms\n",
              syncs, median(rebuild), median(caches));
}

}  // namespace

// HOME and XDG_DATA_HOME are set before any mode runs, so the preferences and the installer find
// their files under the given folder.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s prepare HOME PACKS | bus HOME PACK RUNS | direct HOME PACK RUNS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string home = argv[2];
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  // prepare needs only PACKS; bus and direct need exactly five arguments, and anything else is
  // reported as an unknown mode.
  if (mode == "prepare") {
    prepare(std::atoi(argv[3]));
  } else if (mode == "bus" && argc == 5) {
    viaBus(home, argv[3], std::atoi(argv[4]));
  } else if (mode == "direct" && argc == 5) {
    direct(argv[3], std::atoi(argv[4]));
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
