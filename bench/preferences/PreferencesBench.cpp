// Times the preferences layer in a temporary HOME on this machine's disk:
//  - one set plus synchronize in a domain of 100 keys, and how much of it is
//    the flush to disk (the same write, flushed and not flushed, by hand);
//  - a copy of one value while the file is unchanged (cached), and while it
//    was just changed (parsed again).
// Usage: preferences_bench [rounds]   (TMPDIR chooses the disk)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/preferences/Preferences.h"

namespace fs = std::filesystem;
using namespace quillmere::preferences;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double median, p10, p90;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.5), at(0.1), at(0.9)};
}

void print(const char* what, const Figures& f, std::size_t n) {
  std::printf("%-52s median %9.1f us   p10 %9.1f   p90 %9.1f   (n=%zu)\n", what, f.median, f.p10, f.p90, n);
}

// The write that synchronize makes, by hand: temporary file, optional flush,
// rename, optional flush of the folder.
double replaceFile(const fs::path& file, const std::string& bytes, bool flush) {
  const fs::path temporary = file.parent_path() / ".bench.tmp";
  const auto start = Clock::now();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (flush) ::fsync(fd);
  ::close(fd);
  ::rename(temporary.c_str(), file.c_str());
  if (flush) {
    int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(folder);
    ::close(folder);
  }
  return micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string pattern = (fs::temp_directory_path() / "quillmere-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);

  const Domain domain = Domain::application("io.quillmere.bench");
  for (int i = 0; i < 100; ++i) {
    setValue("key-" + std::to_string(i), Value("value of some length, number " + std::to_string(i)), domain);
  }
  if (!synchronize(domain)) return 1;
  std::printf("domain file: %s (%ju bytes, 100 keys)\n", domain.file().c_str(),
              static_cast<std::uintmax_t>(fs::file_size(domain.file())));

  std::vector<double> setAndSync;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    setValue("key-17", Value(std::int64_t{i}), domain);
    if (!synchronize(domain)) return 1;
    setAndSync.push_back(micros(Clock::now() - start));
  }
  print("set + synchronize (100 keys)", figures(setAndSync), setAndSync.size());

  std::ifstream in(domain.file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const fs::path scratch = home / "scratch.plist";
  std::vector<double> flushed, unflushed;
  for (int i = 0; i < rounds; ++i) {
    flushed.push_back(replaceFile(scratch, bytes, true));
    unflushed.push_back(replaceFile(scratch, bytes, false));
  }
  const Figures withFlush = figures(flushed), withoutFlush = figures(unflushed);
  print("  same write by hand, flushed (fsync file + folder)", withFlush, flushed.size());
  print("  same write by hand, not flushed", withoutFlush, unflushed.size());
  std::printf("  => flush to disk is about %.1f us of the median set + synchronize\n",
              withFlush.median - withoutFlush.median);

  // Right after a change the file is parsed again on each copy.
  std::vector<double> parsed;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!copyValue("key-42", domain)) return 1;
    parsed.push_back(micros(Clock::now() - start));
  }
  print("copy of one value, file just changed (parsed)", figures(parsed), parsed.size());

  // Once the file has settled, copies come from what was parsed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  (void)copyValue("key-42", domain);
  std::vector<double> cached;
  for (int i = 0; i < rounds * 30; ++i) {
    const auto start = Clock::now();
    if (!copyValue("key-42", domain)) return 1;
    cached.push_back(micros(Clock::now() - start));
  }
  print("copy of one value, file unchanged (cached)", figures(cached), cached.size());

  std::error_code ignored;
  fs::remove_all(home, ignored);
  return 0;
}
