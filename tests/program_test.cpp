// The built program end to end: arguments in, "sirene.wav" and an exit
// status out, with failures forced for real.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "settings.hpp"
#include "synthesis.hpp"
#include "test_support.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::holds_the_run;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::write_file;

std::string describe(const std::vector<std::string>& args) {
  std::string text = "siren";
  for (const std::string& arg : args) {
    text += " '" + arg + "'";
  }
  return text;
}

TEST(Program, DefaultRunWritesTheDefaultSirenSilently) {
  ScratchDir dir;
  const ProgramResult result = run_siren(dir.path(), {});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "");
  ASSERT_EQ(fs::file_size(dir / "sirene.wav"), 1764044u);
  EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren({2, 220, 440})));
}

TEST(Program, ArgumentsSetPeriodAndFrequencies) {
  struct Case {
    std::vector<std::string> args;
    SirenSettings settings;  // what the arguments must amount to
  };
  const std::vector<Case> cases = {
      {{"1", "100", "1000"}, {1, 100, 1000}},
      {{"3"}, {3, 220, 440}},
      {{"1", "300"}, {1, 300, 440}},
      {{"1", "100", "1000", "9", "9"}, {1, 100, 1000}},
      {{" +2x"}, {2, 220, 440}},
      {{"4294967297", "440", "220"}, {1, 440, 220}},
      {{"1", "-300", "25000"}, {1, -300, 25000}},
      {{"abc"}, {0, 220, 440}},
      {{"0", "1", "2"}, {0, 1, 2}},
      {{""}, {0, 220, 440}},
      // Only an exact first "--help" or "--version" asks for text; near
      // misses and later positions are numbers like any other.
      {{"-h"}, {0, 220, 440}},
      {{"--helpx"}, {0, 220, 440}},
      {{"help"}, {0, 220, 440}},
      {{"--HELP"}, {0, 220, 440}},
      {{"-v"}, {0, 220, 440}},
      {{"1", "--help"}, {1, 0, 440}},
      {{"1", "100", "--version"}, {1, 100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    ScratchDir dir;
    const ProgramResult result = run_siren(dir.path(), c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected_file_bytes(reference_siren(c.settings)));
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Program, HelpAndVersionPrintTextAndLeaveFilesAlone) {
  const std::string version = std::string("siren ") + SIREN_PROJECT_VERSION + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected_output;
  };
  const std::vector<Case> cases = {
      {{"--help"}, usage_text(known_level_names())},
      {{"--version"}, version},
      {{"--help", "-1"}, usage_text(known_level_names())},
      {{"--version", "4870", "x"}, version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.args));
    {
      SCOPED_TRACE("in an empty directory");
      ScratchDir dir;
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
    {
      SCOPED_TRACE("next to an earlier sirene.wav");
      ScratchDir dir;
      const std::vector<uint8_t> old_file = expected_file_bytes(reference_siren({1, 100, 1000}));
      write_file(dir / "sirene.wav", old_file);
      const fs::file_time_type old_time = fs::last_write_time(dir / "sirene.wav");
      const ProgramResult result = run_siren(dir.path(), c.args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.standard_output, c.expected_output);
      EXPECT_EQ(result.standard_error, "");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sirene.wav"});
      EXPECT_TRUE(read_file(dir / "sirene.wav") == old_file);
      EXPECT_EQ(fs::last_write_time(dir / "sirene.wav"), old_time);
    }
  }
}

TEST(Program, ReplacesALongerExistingFile) {
  ScratchDir dir;
  write_file(dir / "sirene.wav", std::vector<uint8_t>(3000000, 0x55));
  const ProgramResult result = run_siren(dir.path(), {"1", "100", "1000"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(fs::file_size(dir / "sirene.wav"), 882044u);
}

TEST(Program, RefusesPeriodsOutsideZeroTo4869Seconds) {
  const std::vector<std::string> periods = {"-1", "4870", "2147483648", "-2147483648", "100000"};
  for (const std::string& period : periods) {
    SCOPED_TRACE(period);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {period, "220", "440"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_NE(result.standard_error.find("0 to 4869"), std::string::npos) << result.standard_error;
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

TEST(Program, EveryLevelNamedBySirenSimdWritesTheSameFile) {
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 300, 3000}));
  std::vector<std::string> names = {"auto", ""};
  for (const SynthesisLevel level : available_levels()) {
    names.emplace_back(synthesis_level_name(level));
  }
  for (const std::string& name : names) {
    SCOPED_TRACE("SIREN_SIMD=" + name);
    ScratchDir dir;
    const ProgramResult result =
        run_siren(dir.path(), {"1", "300", "3000"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
  }
}

TEST(Program, RefusesSirenSimdLevelsItCannotRun) {
  // An unknown name, a name in the wrong case, and a level of the other
  // processor family than this one.
  const char* const other_family =
      std::strcmp(synthesis_level_name(best_level()), "neon") == 0 ? "avx2" : "neon";
  // A value with a line break or an escape sequence is shown escaped, so
  // that the refusal is one line and nothing reaches the terminal.
  struct Case {
    std::string name;
    const char* why;
    std::string shown;  // how the message shows the value
  };
  const Case cases[] = {
      {"avx1024", "no such level", "avx1024"},
      {"AVX2", "no such level", "AVX2"},
      {other_family, "not available on this processor", other_family},
      {"x\nsiren: wrote sirene.wav", "no such level", "x\\nsiren: wrote sirene.wav"},
      {"\x1b[2J\x1b]0;title\x07", "no such level", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\there\\ \xc3\xa9", "no such level", "tab\\there\\\\ \\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE("SIREN_SIMD=" + c.shown);
    ScratchDir dir;
    const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {}, {"SIREN_SIMD=" + name});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(
        result.standard_error.rfind("siren: SIREN_SIMD=" + c.shown + ": " + c.why + "; use ", 0),
        0u)
        << result.standard_error;
    EXPECT_NE(result.standard_error.find(available_level_names()), std::string::npos);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
}

TEST(Program, ReportsFileFailuresWithStatus1) {
  // Some cases need /proc (a directory where nothing can be created, even by
  // root) and /dev/full (a disk that is always full).
  if (!fs::is_directory("/proc/self") || !fs::exists("/dev/full")) {
    GTEST_SKIP() << "this system has no /proc or no /dev/full";
  }
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDir&)> prepare;  // returns the working directory
    siren_test::ChildLimits limits;
    const char* message;  // the whole line, or how it must begin
    // What must be left in the directory afterwards.
    std::function<void(const ScratchDir&)> check;
  };
  const auto here = [](const ScratchDir& dir) { return dir.path(); };
  const auto nothing_left = [](const ScratchDir& dir) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sirene.wav")));
  };
  const Case cases[] = {
      {"no file can be created in the directory",
       [](const ScratchDir&) { return fs::path("/proc"); },
       {},
       "siren: cannot create sirene.wav: ",
       [](const ScratchDir&) { EXPECT_FALSE(fs::exists("/proc/sirene.wav")); }},
      {"sirene.wav is a link to a full disk",
       [](const ScratchDir& dir) {
         fs::create_symlink("/dev/full", dir / "sirene.wav");
         return dir.path();
       },
       {},
       "siren: cannot write sirene.wav: No space left on device\n",
       [](const ScratchDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
         EXPECT_TRUE(fs::exists("/dev/full"));
       }},
      {"sirene.wav is a directory",
       [](const ScratchDir& dir) {
         fs::create_directory(dir / "sirene.wav");
         return dir.path();
       },
       {},
       "siren: cannot create sirene.wav: Is a directory\n",
       [](const ScratchDir& dir) { EXPECT_TRUE(fs::is_directory(dir / "sirene.wav")); }},
      // A file size limit fails a write rather than ending the program with
      // SIGXFSZ, and the partly written file goes.
      {"the file size limit is reached",
       here,
       {.file_size_bytes = 65536},
       "siren: cannot write sirene.wav: File too large\n",
       nothing_left},
      // Through a link, the file it points to was truncated and partly
      // written: it goes, and the link stays.
      {"sirene.wav is a link to a file and the limit is reached",
       [](const ScratchDir& dir) {
         write_file(dir / "target.wav", {'o', 'l', 'd'});
         fs::create_symlink("target.wav", dir / "sirene.wav");
         return dir.path();
       },
       {.file_size_bytes = 65536},
       "siren: cannot write sirene.wav: File too large\n",
       [](const ScratchDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
         EXPECT_FALSE(fs::exists(dir / "target.wav"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const ProgramResult result = run_siren(c.prepare(dir), {"1"}, c.limits);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.end_signal, 0);
    EXPECT_EQ(result.standard_output, "");
    if (std::string_view(c.message).back() == '\n') {
      EXPECT_EQ(result.standard_error, c.message);
    } else {
      EXPECT_EQ(result.standard_error.rfind(c.message, 0), 0u) << result.standard_error;
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    }
    c.check(dir);
  }
}

// Waits until the file at path has grown to at least bytes, for up to ten
// seconds; returns its size.
uintmax_t wait_for_growth(const fs::path& path, uintmax_t bytes) {
  std::error_code no_file;
  uintmax_t size = 0;
  for (int i = 0; i < 2000; ++i) {
    size = fs::file_size(path, no_file);
    if (!no_file && size >= bytes) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return no_file ? 0 : size;
}

// Every signal whose default action ends a process, as the system numbers
// them: the program must take its file back on each.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF,   SIGXCPU, SIGPWR,  SIGIO,   SIGSYS,  SIGTRAP,
                              SIGABRT,   SIGSTKFLT, SIGSEGV, SIGBUS,  SIGILL,  SIGFPE};
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    signals.push_back(signal_number);
  }
  return signals;
}

TEST(Program, EveryEndingSignalTakesTheFileBackAndEndsTheRunByIt) {
  // A long run, sent the signal once it has written a good part of its file:
  // the partly written file is removed (through a link, the file it points
  // to, and the link stays), and the program ends as the signal would end
  // it, so that a shell reports 128 + n. The faults among them come here
  // from outside; a fault of the program's own is forced further down.
  struct Case {
    int signal_number;
    bool through_link;
  };
  std::vector<Case> cases = {{SIGINT, true}, {SIGQUIT, true}};
  for (const int signal_number : ending_signals()) {
    cases.push_back({signal_number, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << strsignal(c.signal_number) << (c.through_link ? ", through a link" : ""));
    ScratchDir dir;
    const fs::path written = dir / (c.through_link ? "target.wav" : "sirene.wav");
    if (c.through_link) {
      write_file(written, {'o', 'l', 'd'});
      fs::create_symlink("target.wav", dir / "sirene.wav");
    }
    siren_test::RunningSiren siren(dir.path(), {"4000"});
    ASSERT_GE(wait_for_growth(written, 8u << 20), 8u << 20) << "the run did not get going";
    siren.signal(c.signal_number);
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.end_signal, c.signal_number);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(fs::is_symlink(dir / "sirene.wav"), c.through_link);
  }
}

TEST(Program, ASignalThatDumpsCoreStillDoesAfterTheTakeBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes turn core dumps off";
#endif
  // The default action runs after the take-back, core dump included: seen
  // where the system writes cores as files (not to a program of its own).
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  if (!std::getline(pattern_file, pattern) || pattern.empty() || pattern[0] == '|') {
    GTEST_SKIP() << "cores go to a program here: " << pattern;
  }
  ScratchDir dir;
  siren_test::RunningSiren siren(dir.path(), {"4000"}, {.core_dumps = true});
  ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20) << "the run did not get going";
  siren.signal(SIGQUIT);
  const ProgramResult result = siren.wait();
  EXPECT_EQ(result.end_signal, SIGQUIT);
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
  struct rlimit core_limit {};
  getrlimit(RLIMIT_CORE, &core_limit);
  if (core_limit.rlim_max != 0) {
    EXPECT_TRUE(result.dumped_core);
  }
}

TEST(Program, AKilledRunLeavesNothingThatLooksLikeASound) {
  // Nothing runs when a process is killed outright: the header, written
  // last, is not there yet, so what is left does not begin with "RIFF".
  ScratchDir dir;
  siren_test::RunningSiren siren(dir.path(), {"4000"});
  ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20) << "the run did not get going";
  siren.signal(SIGKILL);
  const ProgramResult result = siren.wait();
  EXPECT_EQ(result.end_signal, SIGKILL);
  const std::vector<uint8_t> left = read_file(dir / "sirene.wav");
  ASSERT_GE(left.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(left.begin(), left.begin() + 44), std::vector<uint8_t>(44, 0));
}

// Sets or clears a file's immutable flag; false where the file system or
// the test's privileges do not allow it.
bool set_immutable(const fs::path& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// A chain of directories, each name 250 characters long, with a file name
// at the end: a path from the scratch directory just short of the longest
// a symbolic link holds (4095 bytes), so that from the root it is longer
// than PATH_MAX. Made and removed through directory descriptors.
class DeepDirectory {
 public:
  static constexpr int LEVELS = 16;
  explicit DeepDirectory(const fs::path& parent) {
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < LEVELS && fd >= 0; ++i) {
      mkdirat(fd, component().c_str(), 0777);
      const int next = openat(fd, component().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
      relative_path_ += component() + "/";
    }
    fd_ = fd;
    file_name_.assign(4090 - relative_path_.size(), 't');
  }
  ~DeepDirectory() {
    // From the deepest up: empty each directory, then remove it from its
    // parent.
    for (int depth = LEVELS; depth > 0 && fd_ >= 0; --depth) {
      unlinkat(fd_, file_name_.c_str(), 0);
      const int parent = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd_);
      fd_ = parent;
      unlinkat(fd_, component().c_str(), AT_REMOVEDIR);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  int fd() const { return fd_; }
  // The directories from the parent, ending in '/'.
  const std::string& relative_path() const { return relative_path_; }
  // The file's name in the deepest directory.
  const std::string& file_name() const { return file_name_; }

 private:
  static std::string component() { return std::string(250, 'd'); }
  int fd_ = -1;
  std::string relative_path_;
  std::string file_name_;
};

bool exists_at(int dir_fd, const char* name) {
  struct stat info {};
  return fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(Program, LeavesNothingHalfWritten) {
  // Every run ends either with status 0 and the exact file, or with a
  // failure, one line on standard error and no partial file under any name:
  // at most an empty one where the name cannot be removed.
  struct Shared {  // what a case's steps hand each other
    int fd = -1;
    std::unique_ptr<DeepDirectory> deep;
    std::chrono::steady_clock::time_point signalled;
  };
  struct Case {
    std::string name;
    std::function<fs::path(const ScratchDir&, Shared&)> prepare;  // returns the working directory
    std::vector<std::string> args;
    siren_test::ChildLimits limits;
    siren_test::Environment environment;
    // Done while the program runs, if anything.
    std::function<void(const ScratchDir&, siren_test::RunningSiren&, Shared&)> while_running;
    int exit_status;  // -1 when a signal must end it
    int end_signal;
    const char* message;  // all of standard error; null where a limit cuts it short
    std::function<void(const ScratchDir&, Shared&)> check;
  };
  const auto here = [](const ScratchDir& dir, Shared&) { return dir.path(); };
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const auto old_file_here = [&](const ScratchDir& dir, Shared&) {
    write_file(dir / "sirene.wav", old_file);
    return dir.path();
  };
  const char* const too_large = "siren: cannot write sirene.wav: File too large\n";
  const char* const broken_pipe = "siren: cannot write sirene.wav: Broken pipe\n";
  const char* const claimed = "siren: cannot create sirene.wav: another siren is writing it\n";
  // An ordinary user's run in a directory that user may write to, over an
  // old file that user may write.
  const auto open_to_all = [](const fs::path& dir) {
    fs::permissions(dir, fs::perms::all);
    write_file(dir / "sirene.wav", {'o', 'l', 'd'});
    fs::permissions(dir / "sirene.wav", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::group_write |
                                            fs::perms::others_read | fs::perms::others_write);
  };
  const auto empty_file_left = [](const fs::path& path) {
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_EQ(fs::file_size(path), 0u) << path;
  };

  std::vector<Case> cases = {
      {"a second siren while the first writes",
       here,
       {"200"},
       {},
       {},
       [&](const ScratchDir& dir, siren_test::RunningSiren& first, Shared&) {
         // The first is held still while it writes, so that the others
         // surely meet it at work.
         EXPECT_GE(wait_for_growth(dir / "sirene.wav", 1u << 20), 1u << 20);
         first.signal(SIGSTOP);
         EXPECT_LT(fs::file_size(dir / "sirene.wav"), 44u + 200u * 882000u)
             << "the first run was over too soon";
         for (const siren_test::ChildLimits& limits :
              {siren_test::ChildLimits{}, siren_test::ChildLimits{.file_size_bytes = 65536}}) {
           const ProgramResult second = run_siren(dir.path(), {"1", "100", "1000"}, limits);
           EXPECT_EQ(second.exit_status, 1);
           EXPECT_EQ(second.standard_error, claimed);
         }
         first.signal(SIGCONT);
       },
       0,
       0,
       "",
       [&](const ScratchDir& dir, Shared&) {
         EXPECT_TRUE(holds_the_run(dir / "sirene.wav", {200, 220, 440}));
         // Once the first is done, the file is free for the next.
         const ProgramResult next = run_siren(dir.path(), {"1", "100", "1000"});
         EXPECT_EQ(next.exit_status, 0);
         EXPECT_TRUE(read_file(dir / "sirene.wav") ==
                     expected_file_bytes(reference_siren({1, 100, 1000})));
       }},
      {"a hard link to sirene.wav, and the file size limit is reached",
       [](const ScratchDir& dir, Shared&) {
         write_file(dir / "keep.wav", {'o', 'l', 'd'});
         fs::create_hard_link(dir / "keep.wav", dir / "sirene.wav");
         return dir.path();
       },
       {"1"},
       {.file_size_bytes = 102400},
       {},
       nullptr,
       1,
       0,
       too_large,
       [&](const ScratchDir& dir, Shared&) {
         EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
         empty_file_left(dir / "keep.wav");
       }},
      {"a hard link to sirene.wav, and an interrupt while writing",
       [](const ScratchDir& dir, Shared&) {
         write_file(dir / "keep.wav", {'o', 'l', 'd'});
         fs::create_hard_link(dir / "keep.wav", dir / "sirene.wav");
         return dir.path();
       },
       {"4000"},
       {},
       {},
       [](const ScratchDir& dir, siren_test::RunningSiren& siren, Shared&) {
         EXPECT_GE(wait_for_growth(dir / "keep.wav", 8u << 20), 8u << 20);
         siren.signal(SIGINT);
       },
       -1,
       SIGINT,
       "",
       [&](const ScratchDir& dir, Shared&) {
         EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
         empty_file_left(dir / "keep.wav");
       }},
      {"a directory the user cannot write to, and the file size limit is reached",
       [&](const ScratchDir& dir, Shared&) {
         fs::create_directory(dir / "read-only");
         open_to_all(dir / "read-only");
         fs::permissions(dir.path(), fs::perms::all);
         fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
         return dir / "read-only";
       },
       {"1"},
       {.file_size_bytes = 65536, .ordinary_user = true},
       {},
       nullptr,
       1,
       0,
       too_large,
       [&](const ScratchDir& dir, Shared&) {
         empty_file_left(dir / "read-only" / "sirene.wav");
         fs::permissions(dir / "read-only", fs::perms::owner_all, fs::perm_options::add);
       }},
      {"sirene.wav links to a file whose absolute path is longer than PATH_MAX",
       [](const ScratchDir& dir, Shared& shared) {
         shared.deep = std::make_unique<DeepDirectory>(dir.path());
         const DeepDirectory& deep = *shared.deep;
         const int fd = openat(deep.fd(), deep.file_name().c_str(), O_WRONLY | O_CREAT, 0666);
         EXPECT_EQ(write(fd, "old", 3), 3);
         close(fd);
         const std::string link = deep.relative_path() + deep.file_name();
         EXPECT_GT(dir.path().string().size() + 1 + link.size(), size_t{PATH_MAX});
         fs::create_symlink(link, dir / "sirene.wav");
         return dir.path();
       },
       {"1"},
       {.file_size_bytes = 65536},
       {},
       nullptr,
       1,
       0,
       too_large,
       [](const ScratchDir& dir, Shared& shared) {
         EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
         EXPECT_FALSE(exists_at(shared.deep->fd(), shared.deep->file_name().c_str()));
         shared.deep.reset();
       }},
      {"sirene.wav is a pipe whose reader goes away",
       [](const ScratchDir& dir, Shared&) {
         EXPECT_EQ(mkfifo((dir / "sirene.wav").c_str(), 0666), 0);
         return dir.path();
       },
       {"1"},
       {},
       {},
       [](const ScratchDir& dir, siren_test::RunningSiren& siren, Shared&) {
         const int fd = open((dir / "sirene.wav").c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) {
           ADD_FAILURE() << "the pipe cannot be read: " << std::strerror(errno);
           siren.signal(SIGKILL);  // it would wait for a reader for ever
           return;
         }
         char some[4096];
         EXPECT_GT(read(fd, some, sizeof some), 0);
         close(fd);
       },
       1,
       0,
       broken_pipe,
       [](const ScratchDir& dir, Shared&) {
         EXPECT_EQ(fs::status(dir / "sirene.wav").type(), fs::file_type::fifo);
       }},
      {"--help into a pipe whose reader has gone",
       old_file_here,
       {"--help"},
       {.output_to_closed_pipe = true},
       {},
       nullptr,
       1,
       0,
       "siren: cannot write to standard output: Broken pipe\n",
       [&](const ScratchDir& dir, Shared&) { EXPECT_EQ(read_file(dir / "sirene.wav"), old_file); }},
      // The limit cuts standard error's capture short as well: only the
      // status and the first bytes of the text can be checked.
      {"--version into a file under a file size limit",
       old_file_here,
       {"--version"},
       {.file_size_bytes = 8},
       {},
       nullptr,
       1,
       0,
       nullptr,
       [&](const ScratchDir& dir, Shared&) { EXPECT_EQ(read_file(dir / "sirene.wav"), old_file); }},
      {"an interrupt while the open waits for another program's lease",
       [&](const ScratchDir& dir, Shared& shared) {
         write_file(dir / "sirene.wav", old_file);
         // The lease's holder is told of the program's open by SIGIO.
         ::signal(SIGIO, SIG_IGN);
         shared.fd = open((dir / "sirene.wav").c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(fcntl(shared.fd, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
         return dir.path();
       },
       {"1"},
       {},
       {},
       [](const ScratchDir&, siren_test::RunningSiren& siren, Shared& shared) {
         std::this_thread::sleep_for(std::chrono::seconds(1));
         shared.signalled = std::chrono::steady_clock::now();
         siren.signal(SIGINT);
       },
       -1,
       SIGINT,
       "",
       [&](const ScratchDir& dir, Shared& shared) {
         const auto waited = std::chrono::steady_clock::now() - shared.signalled;
         EXPECT_LT(waited, std::chrono::seconds(1));
         close(shared.fd);
         ::signal(SIGIO, SIG_DFL);
         EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
       }},
  };
  // The immutable directory, where the file system and the privileges of
  // the tests allow one.
  {
    ScratchDir probe;
    if (set_immutable(probe.path(), true)) {
      set_immutable(probe.path(), false);
      cases.push_back({"an immutable directory, and the file size limit is reached",
                       [&](const ScratchDir& dir, Shared&) {
                         fs::create_directory(dir / "locked");
                         write_file(dir / "locked" / "sirene.wav", old_file);
                         set_immutable(dir / "locked", true);
                         return dir / "locked";
                       },
                       {"1"},
                       {.file_size_bytes = 65536},
                       {},
                       nullptr,
                       1,
                       0,
                       too_large,
                       [&](const ScratchDir& dir, Shared&) {
                         set_immutable(dir / "locked", false);
                         empty_file_left(dir / "locked" / "sirene.wav");
                       }});
    } else {
      std::printf("not checked: an immutable directory (the flag cannot be set here)\n");
    }
  }
  // Without a helper thread, the synthesis on the main thread must do with
  // a small stack, at every level; the stack's place varies from run to run.
  // Not under the sanitizers, whose own needs of stack and threads are
  // another matter.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("not checked: a small stack without threads (a sanitizer build)\n");
  const std::vector<SynthesisLevel> small_stack_levels;
#else
  const std::vector<SynthesisLevel> small_stack_levels(available_levels().begin(),
                                                       available_levels().end());
#endif
  for (const SynthesisLevel level : small_stack_levels) {
    for (int run = 0; run < 3; ++run) {
      cases.push_back(
          {std::string("a 20 KiB stack and no thread, SIREN_SIMD=") + synthesis_level_name(level),
           [&](const ScratchDir& dir, Shared&) {
             open_to_all(dir.path());
             return dir.path();
           },
           {"1", "100", "1000"},
           {.stack_bytes = 20u << 10, .no_threads = true},
           {std::string("SIREN_SIMD=") + synthesis_level_name(level)},
           nullptr,
           0,
           0,
           "",
           [&](const ScratchDir& dir, Shared&) {
             EXPECT_TRUE(read_file(dir / "sirene.wav") ==
                         expected_file_bytes(reference_siren({1, 100, 1000})));
           }});
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Shared shared;
    const fs::path work = c.prepare(dir, shared);
    siren_test::RunningSiren siren(work, c.args, c.limits, c.environment);
    if (c.while_running) {
      c.while_running(dir, siren, shared);
    }
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.end_signal, c.end_signal);
    if (c.message != nullptr) {
      EXPECT_EQ(result.standard_error, c.message);
    }
    if (!c.limits.output_to_closed_pipe && c.args.front().rfind("--", 0) != 0) {
      EXPECT_EQ(result.standard_output, "");
    }
    c.check(dir, shared);
  }
}

TEST(Program, APipeGetsTheHeaderFirstAndTheExactBytes) {
  // Nothing can be written at a place of a pipe's: the header goes first,
  // then the samples, the same bytes as a file's.
  const SirenSettings settings{1, 100, 1000};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren(settings));
  {
    SCOPED_TRACE("sirene.wav a named pipe");
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "sirene.wav").c_str(), 0666), 0);
    siren_test::RunningSiren siren(dir.path(), {"1", "100", "1000"});
    const int fd = open((dir / "sirene.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<uint8_t> received;
    uint8_t piece[65536];
    for (ssize_t n; (n = read(fd, piece, sizeof piece)) != 0;) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      ASSERT_GT(n, 0) << std::strerror(errno);
      received.insert(received.end(), piece, piece + n);
    }
    close(fd);
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
  }
  {
    SCOPED_TRACE("sirene.wav a link to standard output, a pipe");
    ScratchDir dir;
    fs::create_symlink("/dev/stdout", dir / "sirene.wav");
    const siren_test::WatchedRun run = siren_test::run_siren_watched(
        dir.path(), {"1", "100", "1000"}, siren_test::ProgramOutput::PIPE);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(std::vector<uint8_t>(run.output.begin(), run.output.end()) == expected)
        << run.output.size() << " bytes";
  }
}

TEST(Program, StartsAsManyThreadsAsItsProcessorsPayFor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's runtime has a thread of its own in the program";
#endif
  // As taskset gives it processors: on one, the writing thread computes
  // and writes alone; on more, the walker and a worker for each processor
  // but the writer's and the walker's. The file is exact either way. The plain sine keeps
  // the run going long enough to count its threads.
  const SirenSettings settings{20, 220, 440};
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int processors = CPU_COUNT(&allowed);
  struct Case {
    int processors;
    int threads;  // the most the run may have, and has once it is going
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}}) {
    if (c.processors > processors) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << c.processors << " processors");
    ScratchDir dir;
    siren_test::RunningSiren siren(dir.path(), {"20"}, {.processors = c.processors},
                                   {"SIREN_SIMD=off"});
    int most = 0;
    for (int threads = 1; threads > 0; threads = siren.thread_count()) {
      most = std::max(most, threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(most, c.threads);
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", settings));
  }
}

TEST(Program, KeepsIgnoringWhatItWasStartedToIgnore) {
  // Started with the signal ignored (as nohup starts a program with SIGHUP,
  // or a shell a background job with SIGINT and SIGQUIT), the signal in the
  // middle of the run leaves it going on to the complete, exact file.
  const SirenSettings settings{600, 220, 440};
  const uintmax_t complete = 44u + 600u * 882000u;
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGRTMIN}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    siren_test::RunningSiren siren(dir.path(), {"600"}, {.ignored_signal = signal_number});
    const uintmax_t before = wait_for_growth(dir / "sirene.wav", 8u << 20);
    ASSERT_GE(before, 8u << 20) << "the run did not get going";
    siren.signal(signal_number);
    ASSERT_LT(before, complete) << "the run was over before the signal";
    const ProgramResult result = siren.wait();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.end_signal, 0);
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", settings));
  }
}

TEST(Program, ReportsMissingMemoryBeforeTouchingTheFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the program";
#endif
  // The program needs a few MiB of address space: its code, the ring and a
  // helper's stack. Under limits from where the system can first start it
  // up to where it runs, in small steps, each run either writes the whole
  // file (with or without its helpers) or, where the memory cannot be had,
  // says so in one line and leaves the old file alone: it never ends by a
  // signal or an abort, whatever allocation the limit meets. Below the
  // first start the loader itself gives up (127).
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({1, 220, 440}));
  int refused = 0;
  int written = 0;
  bool started = false;
  for (uint64_t limit = 2u << 20; limit <= (16u << 20); limit += 16 << 10) {
    SCOPED_TRACE(testing::Message() << "address space limit " << (limit >> 10) << " KiB");
    ScratchDir dir;
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(dir.path(), {"1"}, {.address_space_bytes = limit});
    EXPECT_EQ(result.end_signal, 0);
    if (result.exit_status == 127 && !started) {
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
      continue;  // the loader could not start it
    }
    started = true;
    if (result.exit_status == 0) {
      ++written;
      EXPECT_EQ(result.standard_error, "");
      EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
      if (written == 16) {
        break;  // well past where it first runs
      }
      continue;
    }
    ++refused;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error.rfind("siren: cannot obtain ", 0), 0u) << result.standard_error;
    EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
    EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
  }
  EXPECT_GT(refused, 0) << "no limit made the ring fail";
  EXPECT_GT(written, 0) << "no limit let the program run";
}

TEST(Program, ShortOfStackAndAddressSpaceItStillSaysWhy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need far more address space and stack than the program";
#endif
  // A 20 KiB stack that cannot grow, and address space around what the ring
  // needs: no run dies by a signal; each either writes the whole file or
  // says in one line that the memory cannot be had, leaving the old file.
  const std::vector<uint8_t> old_file = {'o', 'l', 'd'};
  const std::vector<uint8_t> expected = expected_file_bytes(reference_siren({2, 220, 440}));
  for (uint64_t limit_kib = 5000; limit_kib <= 12000; limit_kib += 250) {
    SCOPED_TRACE(testing::Message() << "address space limit " << limit_kib << " KiB");
    ScratchDir dir;
    write_file(dir / "sirene.wav", old_file);
    const ProgramResult result = run_siren(
        dir.path(), {}, {.address_space_bytes = limit_kib << 10, .stack_bytes = 20 << 10});
    EXPECT_EQ(result.end_signal, 0);
    if (result.exit_status == 0) {
      EXPECT_EQ(result.standard_error, "");
      EXPECT_TRUE(read_file(dir / "sirene.wav") == expected);
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.standard_error.rfind("siren: cannot obtain ", 0), 0u)
          << result.standard_error;
      EXPECT_TRUE(result.standard_error.ends_with(" bytes of memory for the samples\n"))
          << result.standard_error;
      EXPECT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1);
      EXPECT_EQ(read_file(dir / "sirene.wav"), old_file);
    }
  }
}

#if defined(SIREN_FAILING_CLOSE)
TEST(Program, AFileWhoseCloseFailsStaysClaimedUntilItIsTakenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A close that fails (as a network file system's flush can) gives up
  // that descriptor's lock. Another run must not be able to claim the file
  // before this one has taken it back: the shim tries, at the failing close.
  ScratchDir dir;
  write_file(dir / "sirene.wav", {'o', 'l', 'd'});
  const ProgramResult result =
      run_siren(dir.path(), {"1"}, {}, {std::string("LD_PRELOAD=") + SIREN_FAILING_CLOSE});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.standard_error.find("failing_close: still claimed\n"), std::string::npos)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find("siren: cannot close sirene.wav: Input/output error\n"),
            std::string::npos)
      << result.standard_error;
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}
#endif

#if defined(SIREN_CRASH_SHIM)
TEST(Program, AFaultOfItsOwnTakesTheFileBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A fault in the writing thread or in a helper, a stack overflow
  // included (the handler runs on a stack of its own), ends the run by
  // SIGSEGV with the file taken back. The helper's faults come from the
  // sine that SIREN_SIMD=off computes with.
  const char* const modes[] = {"writer-fault", "writer-overflow", "helper-fault",
                               "helper-overflow"};
  for (const char* const mode : modes) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    const ProgramResult result =
        run_siren(dir.path(), {"1000"}, {},
                  {std::string("LD_PRELOAD=") + SIREN_CRASH_SHIM,
                   std::string("SIREN_TEST_CRASH=") + mode, "SIREN_SIMD=off"});
    EXPECT_EQ(result.end_signal, SIGSEGV);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
  }
}
#endif

}  // namespace
