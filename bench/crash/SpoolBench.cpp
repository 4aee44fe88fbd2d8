// What one start of a program costs when its crash spool is flooded: a
// folder of N reports (10,000 by default), a loopback endpoint that answers
// every report with one status, and two starts in a row. For each start it
// prints the wall time of the background run (pruning and sending), the CPU
// time it took, the requests made and the reports left; medians of several
// rounds. A last line times the pruning alone, on the flooded folder and on
// one that holds only what a start keeps.
// Usage: crash_spool_bench [reports] [rounds]   (TMPDIR chooses the disk)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "platform/crash/Endpoint.h"
#include "platform/crash/Sender.h"
#include "platform/crash/Spool.h"

namespace fs = std::filesystem;
using namespace quillmere::crash;
using quillmere::Descriptor;
using quillmere::testing::LoopbackServer;
using Clock = std::chrono::steady_clock;

namespace {

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMillis() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void fillSpool(const fs::path& folder, int reports) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int i = 0; i < reports; ++i) {
    char event[33];
    std::snprintf(event, sizeof event, "%032x", i);
    std::ofstream(folder / (std::to_string(1700000000 + i) + "-1.crash"))
        << "quillmere-crash 1\nevent " << event << "\nprogram p\nsigning \nsignal 11\ntime 1.000000000\nframe 0x1\n";
  }
}

std::size_t reportsIn(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".crash";
  return n;
}

struct Start {
  double wall, cpu;
  std::size_t requests, left;
};

// The work a start hands to the background: the same call the client makes.
Start oneStart(const Endpoint& endpoint, const fs::path& folder, LoopbackServer& server) {
  const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::atomic<bool> no{false};
  const std::size_t before = server.requests().size();
  const double cpuBefore = cpuMillis();
  const auto t0 = Clock::now();
  sendPendingReports(endpoint, fd.get(), no, no);
  const double wall = millis(Clock::now() - t0);
  return {wall, cpuMillis() - cpuBefore, server.requests().size() - before, reportsIn(folder)};
}

}  // namespace

int main(int argc, char** argv) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  const fs::path root = fs::temp_directory_path() / ("crash-spool-bench-" + std::to_string(::getpid()));
  const fs::path folder = root / "spool";

  std::printf("spool of %d reports, %d rounds; medians\n", reports, rounds);
  for (const int status : {400, 503}) {
    LoopbackServer server;
    server.setStatus(status);
    const auto endpoint = parseEndpoint("http://4d1c9a0b7e3f25688a1b2c3d4e5f6071@127.0.0.1:" +
                                        std::to_string(server.port()) + "/42");
    std::vector<double> wall[2], cpu[2];
    Start last[2]{};
    for (int round = 0; round < rounds; ++round) {
      fillSpool(folder, reports);
      for (int start = 0; start < 2; ++start) {
        last[start] = oneStart(*endpoint, folder, server);
        wall[start].push_back(last[start].wall);
        cpu[start].push_back(last[start].cpu);
      }
    }
    for (int start = 0; start < 2; ++start) {
      std::printf("endpoint answers %d, start %d: %9.1f ms wall %9.1f ms cpu (with the server)   %5zu requests   %5zu reports left\n",
                  status, start + 1, median(wall[start]), median(cpu[start]), last[start].requests, last[start].left);
    }
  }

  std::vector<double> flooded, kept;
  const std::atomic<bool> no{false};
  for (int round = 0; round < rounds; ++round) {
    fillSpool(folder, reports);
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto t0 = Clock::now();
    pruneSpool(fd.get(), no);
    flooded.push_back(millis(Clock::now() - t0));
    t0 = Clock::now();
    pruneSpool(fd.get(), no);
    kept.push_back(millis(Clock::now() - t0));
  }
  std::printf("pruning alone: %.2f ms on %d reports, %.3f ms on the %zu kept\n", median(flooded), reports,
              median(kept), kMaxReportsPerProgram);
  fs::remove_all(root);
  return 0;
}
