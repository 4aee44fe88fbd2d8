/*
 * Tests the preferences store end to end: values are set per domain with setValue, read back with
 * copyValue and written to the domain's file by synchronize. Each file is then checked by Python's
 * plistlib, or by parsing a copy of it under a second domain. Each test's fixture holds a
 * TempHome, and the domain files lie under home.path(), as DomainsMapToTheirFiles checks. Reads
 * see pending changes laid over the file. The tests also cover concurrent writers, folders or
 * files that cannot be written, unparseable or non-regular files, the lock timeout, pending-change
 * scopes and UserDefaults.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/preferences/Preferences.h"
#include "tests/support/Python.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempHome.h"

namespace quillmere::preferences {

// Readable values in failure messages.
void PrintTo(const Value& value, std::ostream* out) {
  // googletest finds this PrintTo by argument-dependent lookup and uses it when an EXPECT_EQ on
  // Values fails. Texts are quoted, dates show their seconds and data shows only its length; lists
  // and maps recurse and leave a trailing ", " after each item.
  switch (value.kind()) {
    case Kind::String: *out << '"' << std::get<std::string>(value) << '"'; break;
    case Kind::Boolean: *out << (std::get<bool>(value) ? "true" : "false"); break;
    case Kind::Integer: *out << std::get<std::int64_t>(value); break;
    case Kind::Real: *out << std::get<double>(value); break;
    case Kind::Date: *out << "date " << std::get<Date>(value).secondsSinceReferenceDate; break;
    case Kind::Data: *out << "data of " << std::get<Data>(value).size() << " bytes"; break;
    case Kind::Array:
      *out << '[';
      for (const Value& item : std::get<Array>(value)) { PrintTo(item, out); *out << ", "; }
      *out << ']';
      break;
    case Kind::Dictionary:
      *out << '{';
      for (const auto& [key, item] : std::get<Dictionary>(value)) { *out << key << ": "; PrintTo(item, out); *out << ", "; }
      *out << '}';
      break;
  }
}

namespace {

namespace fs = std::filesystem;
using testing::becomeStoppedByPermissions;
using testing::readFile;
using testing::TempHome;
using testing::whyPermissionsCannotStopAChild;
using testing::writeFile;

using ProcessResult = testing::PythonResult;
using testing::runPython;

// Runs body in a child process and gives its exit code (-1 for a crash).
template <typename Body>
int inChild(Body body) {
  // The child leaves through _exit, so no atexit handlers or googletest teardown run in it. The
  // body's int becomes the exit status, of which WEXITSTATUS keeps only the low 8 bits.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code, so it reports -1, which no body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This waits for a child forked elsewhere and maps its status the same way as inChild.
int waitFor(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The listing covers direct entries only, not subfolders. Tests use the count to prove that no
// temporary or extra file was left next to the domain file.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

class PreferencesTest : public ::testing::Test {
 protected:
  TempHome home;
  // This domain's file is Library/Preferences/io.quillmere.test.plist under the fixture's home.
  Domain domain = Domain::application("io.quillmere.test");
  fs::path file() const { return domain.file(); }
};

// One value of every kind, including the awkward corners of each.
const Dictionary& everyKind() {
  // The function-local static is built once, on first use, and shared by every test that calls
  // everyKind.
  static const Dictionary values{
      {"text", Value("caf\u00e9 \u2019 \xF0\x9F\x98\x80")},
      {"empty text", Value("")},
      {"true", Value(true)},
      {"false", Value(false)},
      {"zero", Value(std::int64_t{0})},
      {"negative", Value(std::int64_t{-1})},
      {"smallest", Value(std::int64_t{INT64_MIN})},
      {"largest", Value(std::int64_t{INT64_MAX})},
      {"real", Value(-2.5e-300)},
      {"date", Value(Date{752000000.25})},
      {"old date", Value(Date{-86400})},
      {"data", Value(Data{0, 1, 0xff, 0})},
      {"empty list", Value(Array{})},
      {"list", Value(Array{Value("a"), Value(std::int64_t{2}), Value(Array{Value(true)})})},
      {"map", Value(Dictionary{{"inner", Value(Dictionary{{"k", Value(1.0)}})}, {"x", Value("y")}})},
  };
  return values;
}

// The values are checked three ways: first from pending changes, then from the parsed binary file
// through a copy domain, and last by Python, which also checks the exact types.
TEST_F(PreferencesTest, EveryKindRoundTripsThroughOurFileAndPython) {
  for (const auto& [key, value] : everyKind()) setValue(key, value, domain);
  // No synchronize has run yet, so these reads come from the pending changes.
  for (const auto& [key, value] : everyKind()) EXPECT_EQ(copyValue(key, domain), value) << key;
  ASSERT_TRUE(synchronize(domain));

  // A fresh parse of the binary file: a copy of it under another domain.
  const Domain copy = Domain::application("io.quillmere.copy");
  // A second domain has no pending state of its own, so reading it forces a parse of the bytes
  // that synchronize wrote.
  fs::copy_file(file(), copy.file());
  for (const auto& [key, value] : everyKind()) EXPECT_EQ(copyValue(key, copy), value) << key;

  // Python pins the format: the header must be binary, and the dates are offsets from 2001-01-01,
  // as 'old date' shows with Date{-86400} equal to one day before that epoch. The type check keeps
  // True apart from 1 and 1.0 apart from 1, and the set comparison rejects extra keys.
  const ProcessResult python = runPython(R"(
import plistlib, sys, datetime
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'bplist00'), raw[:8]
d = plistlib.loads(raw)
epoch = datetime.datetime(2001, 1, 1)
expected = {
  'text': 'caf\u00e9 \u2019 \U0001F600', 'empty text': '', 'true': True, 'false': False,
  'zero': 0, 'negative': -1, 'smallest': -2**63, 'largest': 2**63 - 1, 'real': -2.5e-300,
  'date': epoch + datetime.timedelta(seconds=752000000, microseconds=250000),
  'old date': epoch - datetime.timedelta(days=1),
  'data': b'\x00\x01\xff\x00', 'empty list': [], 'list': ['a', 2, [True]],
  'map': {'inner': {'k': 1.0}, 'x': 'y'},
}
for k, v in expected.items():
  assert d[k] == v and type(d[k]) is type(v), (k, d[k], v)
assert set(d) == set(expected), sorted(d)
)",
                                         {file().string()});
  EXPECT_EQ(python.status, 0) << python.output;
}

TEST_F(PreferencesTest, ReadsXmlWrittenByPython) {
  fs::create_directories(file().parent_path());
  const ProcessResult python = runPython(R"(
import plistlib, sys, datetime
d = {'text': 'caf\u00e9', 'n': -42, 'big': 2**62, 'r': 0.5, 'yes': True,
     'when': datetime.datetime(2024, 5, 1, 12, 0, 0), 'before': datetime.datetime(1999, 1, 1),
     'bytes': b'\x00abc', 'list': [1, 'two', []], 'map': {'a': {}}}
open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_XML))
)",
                                         {file().string()});
  ASSERT_EQ(python.status, 0) << python.output;
  // This guards the test's point: the reader must parse XML as well as the binary form it writes.
  ASSERT_TRUE(readFile(file()).starts_with("<?xml"));

  // Dates count seconds from 2001-01-01. For example, 1999-01-01 is 365 + 366 = 731 days earlier,
  // and 731 × 86400 = 63158400, which gives Date{-63158400}.
  const std::vector<std::pair<std::string, Value>> expected{
      {"text", Value("caf\u00e9")},
      {"n", Value(std::int64_t{-42})},
      {"big", Value(std::int64_t{1} << 62)},
      {"r", Value(0.5)},
      {"yes", Value(true)},
      {"when", Value(Date{736257600})},
      {"before", Value(Date{-63158400})},
      {"bytes", Value(Data{0, 'a', 'b', 'c'})},
      {"list", Value(Array{Value(std::int64_t{1}), Value("two"), Value(Array{})})},
      {"map", Value(Dictionary{{"a", Value(Dictionary{})}})},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(copyValue(key, domain), value) << key;
}

// A pending set replaces a key's file value, and a pending std::nullopt hides it. After
// synchronize, the file must match exactly what copyValue showed.
TEST_F(PreferencesTest, ReadSeesFileWithPendingChangesOverIt) {
  setValue("kept", Value("old"), domain);
  setValue("removed", Value("soon gone"), domain);
  ASSERT_TRUE(synchronize(domain));

  setValue("kept", Value("new"), domain);
  setValue("removed", std::nullopt, domain);
  EXPECT_EQ(copyValue("kept", domain), Value("new"));
  EXPECT_EQ(copyValue("removed", domain), std::nullopt);
  ASSERT_TRUE(synchronize(domain));
  // With nothing pending, synchronize still reports success.
  EXPECT_TRUE(synchronize(domain)) << "nothing pending";

  // Only 'kept' remains, so the removal reached the file as a deletion, not as an empty value.
  const ProcessResult python = runPython(
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "assert d == {'kept': 'new'}, d\n",
      {file().string()});
  EXPECT_EQ(python.status, 0) << python.output;
}

TEST_F(PreferencesTest, TextsThatAreNotUnicodeAreStoredWithReplacementCharacters) {
  // The 0xFF byte is not valid UTF-8. It is replaced with U+FFFD as soon as the value is set, so
  // the pending read already shows the replacement.
  setValue("bad", Value("ab\xFF" "cd"), domain);
  EXPECT_EQ(copyValue("bad", domain), Value("ab\uFFFDcd"));
  ASSERT_TRUE(synchronize(domain));
  const ProcessResult python = runPython(
      "import plistlib, sys\n"
      "assert plistlib.load(open(sys.argv[1], 'rb'))['bad'] == 'ab\\ufffdcd'\n",
      {file().string()});
  EXPECT_EQ(python.status, 0) << python.output;
}

TEST_F(PreferencesTest, DomainsMapToTheirFiles) {
  // The global domain has a fixed file name. An application domain named by a plain identifier
  // lives in Library/Preferences.
  EXPECT_EQ(Domain::global().file(), home.path() / "Library/Preferences/.GlobalPreferences.plist");
  EXPECT_EQ(domain.file(), home.path() / "Library/Preferences/io.quillmere.test.plist");
  const fs::path deep = home.path() / "Containers/x/Preferences/com.example";
  // A domain named by an absolute path ignores the home folder and just gets ".plist" appended.
  EXPECT_EQ(Domain::application(deep.string()).file(), deep.string() + ".plist");

  // The folders are created when missing.
  const Domain pathDomain = Domain::application(deep.string());
  setValue("k", Value(true), pathDomain);
  // Containers/x/Preferences does not exist yet, so synchronize must create the missing folders.
  ASSERT_TRUE(synchronize(pathDomain));
  EXPECT_TRUE(fs::is_regular_file(deep.string() + ".plist"));
}

TEST_F(PreferencesTest, ChangeOfAnotherProgramBetweenSetAndSynchronizeSurvives) {
  setValue("ours", Value("before"), domain);
  ASSERT_TRUE(synchronize(domain));
  const ::mode_t mode = 0640;
  // The file gets a mode that is not a default, so that the check below proves the rewrite
  // preserved it.
  ASSERT_EQ(::chmod(file().c_str(), mode), 0);

  setValue("ours", Value("after"), domain);
  // Another program rewrites the file, as XML and with a new key, while "ours" is still pending.
  const ProcessResult python = runPython(
      "import plistlib, sys\n"
      "p = sys.argv[1]\n"
      "d = plistlib.load(open(p, 'rb'))\n"
      "d['theirs'] = 7\n"
      "open(p, 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_XML))\n",
      {file().string()});
  ASSERT_EQ(python.status, 0) << python.output;
  // The other program's key is visible before synchronize, so copyValue reflects the file as it is
  // now, not a copy cached at the earlier synchronize.
  EXPECT_EQ(copyValue("theirs", domain), Value(std::int64_t{7}));
  // Synchronize must merge: it applies only our pending key onto the file's current contents, so
  // 'theirs' survives.
  ASSERT_TRUE(synchronize(domain));

  const ProcessResult check = runPython(
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "assert d == {'ours': 'after', 'theirs': 7}, d\n",
      {file().string()});
  EXPECT_EQ(check.status, 0) << check.output;
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits of st_mode.
  EXPECT_EQ(info.st_mode & 07777, mode) << "the file keeps its mode";
  EXPECT_EQ(filesIn(file().parent_path()).size(), 1u) << "no temporary file is left";
}

TEST_F(PreferencesTest, TwoProcessesChangingDifferentKeysLoseNothing) {
  // Each process writes its own keys, "a0".."a149" and "b0".."b149", and synchronizes after every
  // set. The final file must hold all 300 keys; a merge that loses a key shows up in missing.
  constexpr int kRounds = 150;
  auto writer = [this](const std::string& prefix) {
    const pid_t child = ::fork();
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        setValue(prefix + std::to_string(i), Value(std::int64_t{i}), domain);
        // A failed synchronize is counted, and any failure makes the child exit with 1.
        if (!synchronize(domain)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    return child;
  };
  const pid_t first = writer("a");
  const pid_t second = writer("b");
  EXPECT_EQ(waitFor(first), 0);
  EXPECT_EQ(waitFor(second), 0);

  // The assertion message lists the missing keys, which pinpoints which writer lost a round.
  const ProcessResult python = runPython(
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "n = int(sys.argv[2])\n"
      "expected = {p + str(i): i for p in 'ab' for i in range(n)}\n"
      "missing = sorted(set(expected) - set(d))\n"
      "assert d == expected, missing\n",
      {file().string(), std::to_string(kRounds)});
  EXPECT_EQ(python.status, 0) << python.output;
}

// Three threads share one process's store. Each thread also reads back its own key right after
// synchronizing, and any mismatch counts as a failure.
TEST_F(PreferencesTest, ThreadsOfOneProcessChangingKeysLoseNothing) {
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const char* prefix : {"a", "b", "c"}) {
    threads.emplace_back([&, prefix] {
      for (int i = 0; i < kRounds; ++i) {
        setValue(prefix + std::to_string(i), Value(std::int64_t{i}), domain);
        if (!synchronize(domain)) ++failures;
        if (copyValue(prefix + std::to_string(i), domain) != Value(std::int64_t{i})) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);

  // Checking through a fresh domain proves that all 180 values reached the file, not just the
  // shared pending state.
  const Domain copy = Domain::application("io.quillmere.copy");
  fs::copy_file(file(), copy.file());
  for (const char* prefix : {"a", "b", "c"}) {
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(copyValue(prefix + std::to_string(i), copy), Value(std::int64_t{i}));
  }
}

// name is the test-name suffix. The two flags choose which of the folder and the file loses its
// write permission.
struct ReadOnlyCase {
  const char* name;
  bool folderReadOnly;
  bool fileReadOnly;
};

class ReadOnlyTest : public PreferencesTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyTest, SynchronizeAnswersFalseAndLeavesTheFile) {
  // The test is skipped, with the stated reason, when dropping permissions in a child would not
  // block writes.
  if (const std::string why = whyPermissionsCannotStopAChild(); !why.empty()) GTEST_SKIP() << why;
  setValue("k", Value("old"), domain);
  ASSERT_TRUE(synchronize(domain));
  const std::string before = readFile(file());
  // The home is opened to everyone so that the child, once it is stopped by permissions, can still
  // reach the files.
  home.openToEveryone();
  const fs::path folder = file().parent_path();
  // In the folder case, only the folder loses write bits and the file stays 0666. In the file
  // case, the folder gets every bit, so only the file's 0444 blocks the write.
  if (GetParam().folderReadOnly) fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  if (!GetParam().folderReadOnly) fs::permissions(folder, fs::perms::all, fs::perm_options::add);
  fs::permissions(file(), GetParam().fileReadOnly ? fs::perms(0444) : fs::perms(0666));

  // The permission change happens in a child, so the test process keeps its rights. The return
  // codes 10, 11 and 12 name the step that went wrong.
  const int result = inChild([&] {
    if (!becomeStoppedByPermissions()) return 10;
    setValue("k", Value("new"), domain);
    if (synchronize(domain)) return 11;
    // The change stays pending and is still what this process reads.
    if (copyValue("k", domain) != Value("new")) return 12;
    return 0;
  });
  EXPECT_EQ(result, 0);
  // A failed synchronize leaves the old bytes in place and adds no file to the folder.
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(filesIn(folder).size(), 1u);
}

// The name generator turns each case into the suffix Folder or File on the test name.
INSTANTIATE_TEST_SUITE_P(Cases, ReadOnlyTest,
                         ::testing::Values(ReadOnlyCase{"Folder", true, false}, ReadOnlyCase{"File", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each content must be treated as unreadable. The first is not a property list at all, the second
// has an array root instead of a dictionary, and the last three carry texts that are not valid
// UTF-8.
TEST_F(PreferencesTest, FileThatCannotBeParsedIsKeptAside) {
  const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  const std::vector<std::string> contents{
      "this is no property list \x01\x02", xml + "<array/></plist>",
      // Texts that are not UTF-8 could not be written back as they are.
      xml + "<dict><key>t</key><string>ab\xFF" "cd</string></dict></plist>",
      xml + "<dict><key>k\xC3</key><integer>1</integer></dict></plist>",
      xml + "<dict><key>l</key><array><string>\xED\xA0\x80</string></array></dict></plist>"};
  for (const std::string& content : contents) {
    // The folder is cleared each round, so that earlier aside files and domain files do not count.
    fs::remove_all(file().parent_path());
    writeFile(file(), content);
    // An unparseable file reads as empty.
    EXPECT_EQ(copyValue("k", domain), std::nullopt);
    setValue("k", Value("v"), domain);
    // Synchronize still succeeds. It keeps the bad bytes aside in a file named with the domain
    // file's name plus ".corrupt-", then writes a fresh file.
    ASSERT_TRUE(synchronize(domain));

    std::vector<fs::path> aside;
    for (const fs::path& path : filesIn(file().parent_path())) {
      if (path.filename().string().starts_with(file().filename().string() + ".corrupt-")) aside.push_back(path);
    }
    ASSERT_EQ(aside.size(), 1u);
    // The aside file holds the original bytes unchanged, and exactly one such file exists per
    // round.
    EXPECT_EQ(readFile(aside.front()), content);
    const Domain copy = Domain::application("io.quillmere.copy");
    fs::copy_file(file(), copy.file(), fs::copy_options::overwrite_existing);
    EXPECT_EQ(copyValue("k", copy), Value("v"));
  }
}

// Something else in a domain file's place: never waited on, read as empty,
// not written over; a link to a regular file is read through.
TEST_F(PreferencesTest, OnlyARegularFileIsRead) {
  // real.plist sits next to the domain file, because the last case links to it by a relative name.
  fs::create_directories(file().parent_path());
  writeFile(file().parent_path() / "real.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                                  "<key>k</key><string>linked</string></dict></plist>");
  // read is what copyValue must return for the case; writable is what synchronize must answer.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<Value> read;
    bool writable;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::nullopt, false},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, std::nullopt, false},
      {"link to a FIFO",
       [](const fs::path& at) {
         // The FIFO sits beside the domain file, and the link names it relatively, so the link
         // resolves within the same folder.
         ASSERT_EQ(::mkfifo((at.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(at.filename().string() + ".fifo", at);
       },
       std::nullopt, false},
      {"link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, std::nullopt, false},
      {"file over the size cap",
       [](const fs::path& at) {
         writeFile(at, "");
         fs::resize_file(at, kMaxPropertyListFileBytes + 1);  // sparse: costs no disk
       },
       std::nullopt, false},
      {"link to a file", [](const fs::path& at) { fs::create_symlink("real.plist", at); }, Value("linked"), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    test.make(file());
    // symlink_status does not follow links, so a link is checked as a link and must still be one
    // afterwards.
    const auto before = fs::symlink_status(file()).type();
    EXPECT_EQ(copyValue("k", domain), test.read);
    // The pending "n" stays pending through each failed synchronize and is written in the last
    // case, where the link leads to a regular file.
    setValue("n", Value(true), domain);
    EXPECT_EQ(synchronize(domain), test.writable);
    if (!test.writable) {
      // What could not be read is left exactly where it was.
      EXPECT_EQ(fs::symlink_status(file()).type(), before);
      // Only the size-cap case is a regular file. An unchanged size shows it was neither truncated
      // nor rewritten.
      if (before == fs::file_type::regular) {
        EXPECT_EQ(fs::file_size(file()), kMaxPropertyListFileBytes + 1);
      }
    }
    // remove_all removes a link, not its target, so real.plist stays in place for the last case.
    fs::remove_all(file());
  }
}

TEST_F(PreferencesTest, APendingChangesScopeStartsFromTheFilesAndDropsWhatItLeaves) {
  setValue("k", Value("file"), domain);
  ASSERT_TRUE(synchronize(domain));
  // A pending change that is never synchronized must not show inside the scope below.
  setValue("k", Value("stale"), domain);  // never synchronized
  {
    // Inside the scope, reads start from the files alone, and changes made there stay in the
    // scope.
    PendingChangesScope scope(fileStore());
    EXPECT_EQ(copyValue("k", domain), Value("file"));
    setValue("k", Value("unsynchronized"), domain);
    EXPECT_EQ(copyValue("k", domain), Value("unsynchronized"));
  }
  // Leaving the scope drops both the change made inside it and the stale change made before it;
  // the file value is back.
  EXPECT_EQ(copyValue("k", domain), Value("file"));
  const std::string before = readFile(file());
  EXPECT_TRUE(synchronize(domain));
  // Nothing is pending now, so synchronize leaves the file byte-for-byte the same.
  EXPECT_EQ(readFile(file()), before);
}

// A program that keeps the lock is waited for kLockWaitLimit, no longer.
TEST_F(PreferencesTest, SynchronizeGivesUpOnALockHeldTooLong) {
  fs::create_directories(file().parent_path());
  // The lock is an exclusive flock on the preferences folder itself, taken through a directory
  // descriptor.
  const int held = ::open(file().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  setValue("k", Value("v"), domain);
  EXPECT_FALSE(synchronize(domain));
  // Giving up on the lock must write nothing at all, not even a new file.
  EXPECT_FALSE(fs::exists(file()));
  ::close(held);
  // Closing the descriptor releases the lock. The change is still pending and now gets written.
  EXPECT_TRUE(synchronize(domain));
  EXPECT_EQ(copyValue("k", domain), Value("v"));
}

TEST_F(PreferencesTest, UserDefaultsWriteAtOnceAndAtExit) {
  // The standard instance writes to the helper domain's file, which Python reads below.
  UserDefaults& defaults = UserDefaults::standardUserDefaults();
  const fs::path helperFile = home.path() / "Library/Preferences/io.quillmere.Quillmere.Helper.plist";
  // setObject writes at once: Python finds the value in the file without any synchronize.
  defaults.setObject(Value("2024-05-01"), "LastUpdateSeen");
  EXPECT_EQ(defaults.stringForKey("LastUpdateSeen"), "2024-05-01");
  const ProcessResult python = runPython(
      "import plistlib, sys\n"
      "assert plistlib.load(open(sys.argv[1], 'rb')) == {'LastUpdateSeen': '2024-05-01'}\n",
      {helperFile.string()});
  EXPECT_EQ(python.status, 0) << python.output;

  defaults.setObject(Value(std::int64_t{3}), "number");
  // stringForKey answers only for string values: it gives std::nullopt both for an integer and for
  // a key that is absent.
  EXPECT_EQ(defaults.stringForKey("number"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("absent"), std::nullopt);

  // A change still pending when the process exits normally is written then.
  const pid_t child = ::fork();
  // The child leaves with std::exit rather than _exit, so the exit-time handlers run, and they
  // write the unsynchronized change.
  if (child == 0) {
    setValue("atExit", Value("written"), Domain::application(kHelperDefaultsDomain));
    std::exit(0);
  }
  ASSERT_EQ(waitFor(child), 0);
  const ProcessResult check = runPython(
      "import plistlib, sys\n"
      "assert plistlib.load(open(sys.argv[1], 'rb'))['atExit'] == 'written'\n",
      {helperFile.string()});
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace quillmere::preferences
