// How a run ends where it is cut short, wherever it runs: as the first
// process of a PID namespace (a container's, without an init), by a signal
// sent to one of its threads, with a fault on any thread, at the rare
// moments of the file layer. Every such ending leaves no partial file under
// any name and a status that is never 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program_helpers.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::wait_for_growth;
using siren_test::write_file;

// A hang fails the test in this time instead of stalling the suite.
constexpr std::chrono::milliseconds HANG_LIMIT{20000};

// What is left under a name: -1 where there is no file.
intmax_t size_left(const fs::path& path) {
  std::error_code no_file;
  const uintmax_t size = fs::file_size(path, no_file);
  return no_file ? -1 : static_cast<intmax_t>(size);
}

std::string preload(const char* shim) { return std::string("LD_PRELOAD=") + shim; }

// Whether the program reserves a file's space in this directory: on ext4.
bool reserves_space_in(const fs::path& dir) {
  struct statfs system {};
  return statfs(dir.c_str(), &system) == 0 && system.f_type == 0xEF53;
}

// The program as the first process of a new PID namespace: a process in
// between makes the namespace, starts the program in it and passes on its
// id (as this process sees it) and, once it has ended, its wait status.
class FirstProcessRun {
 public:
  FirstProcessRun(const fs::path& work_dir, const std::vector<std::string>& args) {
    if (pipe(report_) != 0) {
      return;
    }
    between_ = fork();
    if (between_ == 0) {
      close(report_[0]);
      run_in_new_namespace(work_dir, args);
    }
    close(report_[1]);
    started_ = read_whole(&pid_) && pid_ > 0;
  }
  ~FirstProcessRun() {
    if (started_) {
      kill(pid_, SIGKILL);
    }
    close(report_[0]);
    if (between_ > 0) {
      waitpid(between_, nullptr, 0);
    }
  }
  FirstProcessRun(const FirstProcessRun&) = delete;
  FirstProcessRun& operator=(const FirstProcessRun&) = delete;

  bool started() const { return started_; }
  void signal(int signal_number) const { kill(pid_, signal_number); }
  // The program's wait status, or -1 where it has not ended within the
  // limit (it is then killed: a hang fails the test).
  int wait_at_most(std::chrono::milliseconds limit) {
    pollfd report{report_[0], POLLIN, 0};
    if (poll(&report, 1, static_cast<int>(limit.count())) != 1) {
      return -1;
    }
    int status = -1;
    if (read_whole(&status)) {
      started_ = false;
    }
    return status;
  }

 private:
  [[noreturn]] void run_in_new_namespace(const fs::path& work_dir,
                                         const std::vector<std::string>& args) {
    // Neither outlives the test, should it be killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(77);
    }
    std::vector<std::string> text = {SIREN_PROGRAM};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t program = fork();
    if (program == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // As a shell starts a program: every signal at its default, none held.
      for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        ::signal(signal_number, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int quiet = open("/dev/null", O_WRONLY);
      if (chdir(work_dir.c_str()) != 0 || quiet < 0 || dup2(quiet, 1) < 0 || dup2(quiet, 2) < 0) {
        _exit(125);
      }
      setenv("SIREN_SIMD", "off", 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const int pid = program;
    if (program < 0 || write(report_[1], &pid, sizeof pid) != sizeof pid) {
      _exit(1);
    }
    int status = 0;
    waitpid(program, &status, 0);
    _exit(write(report_[1], &status, sizeof status) == sizeof status ? 0 : 1);
  }

  bool read_whole(int* value) const {
    return read(report_[0], value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
  }

  int report_[2] = {-1, -1};
  pid_t between_ = -1;
  int pid_ = -1;
  bool started_ = false;
};

TEST(Endings, AsTheFirstProcessOfAPidNamespaceASignalStillEndsTheRun) {
  // There the system drops a signal whose action is the default, so the
  // one raised again after the take-back does not end the process: the
  // program ends itself with the status a shell gives that signal.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal_number));
    ScratchDir dir;
    FirstProcessRun run(dir.path(), {"4000"});
    if (!run.started()) {
      GTEST_SKIP() << "no new PID namespace to be had here (it needs root or user namespaces)";
    }
    ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20)
        << "the run did not get going";
    run.signal(signal_number);
    const int status = run.wait_at_most(HANG_LIMIT);
    ASSERT_NE(status, -1) << "the run did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
  }
}

TEST(Endings, ASignalToOneComputingThreadEndsTheRunAsOneToTheProcess) {
  // Sent to a thread alone, as a debugger or a supervisor can: the run
  // ends by it, and a hard link to the file keeps nothing of it: once the
  // take-back has begun, no later write reaches the file.
  for (const int signal_number : {SIGTERM, SIGINT, SIGUSR1, SIGSEGV}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << strsignal(signal_number) << ", round " << round);
      ScratchDir dir;
      siren_test::RunningSiren siren(dir.path(), {"4000"}, {}, {"SIREN_SIMD=off"});
      ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20)
          << "the run did not get going";
      const std::vector<int> threads = siren.other_thread_ids();
      if (threads.empty()) {
        GTEST_SKIP() << "one processor: the run has no computing thread";
      }
      fs::create_hard_link(dir / "sirene.wav", dir / "other-name.wav");
      siren.signal_thread(threads.back(), signal_number);
      bool hung = false;
      const ProgramResult result = siren.wait_at_most(HANG_LIMIT, &hung);
      ASSERT_FALSE(hung);
      EXPECT_EQ(result.end_signal, signal_number);
      EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
      EXPECT_EQ(size_left(dir / "other-name.wav"), 0);
    }
  }
}

#if defined(SIREN_CRASH_SHIM)
TEST(Endings, AfterAFaultOnAComputingThreadNoWriteReachesTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // The writer goes on writing while a computing thread takes the file
  // back: every later write must be held off, or the other name (a hard
  // link, or the file itself where its directory cannot be written and the
  // name cannot be removed) keeps a hole and samples.
  const siren_test::Environment crash = {preload(SIREN_CRASH_SHIM), "SIREN_TEST_CRASH=helper-fault",
                                         "SIREN_SIMD=off"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "a hard link, round " << round);
    ScratchDir dir;
    write_file(dir / "sirene.wav", {'o', 'l', 'd'});
    fs::create_hard_link(dir / "sirene.wav", dir / "other-name.wav");
    const ProgramResult result = run_siren(dir.path(), {"1000"}, {}, crash);
    ASSERT_EQ(result.end_signal, SIGSEGV) << result.standard_error;
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
    EXPECT_EQ(size_left(dir / "other-name.wav"), 0);
  }
  // The ordinary user may have no way through the build's directories (a
  // clone in root's home): it preloads a copy of the shim that anyone can read.
  const ScratchDir shim_dir;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(shim_dir.path(), readable);
  const fs::path shim_copy = shim_dir / "crash_shim.so";
  fs::copy_file(SIREN_CRASH_SHIM, shim_copy);
  fs::permissions(shim_copy, readable);
  const siren_test::Environment crash_as_user = {preload(shim_copy.c_str()),
                                                 "SIREN_TEST_CRASH=helper-fault", "SIREN_SIMD=off"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(testing::Message() << "a directory that cannot be written, round " << round);
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    write_file(dir / "sirene.wav", {'o', 'l', 'd'});
    fs::permissions(dir / "sirene.wav", fs::perms::all);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const ProgramResult result =
        run_siren(dir.path(), {"1000"}, {.ordinary_user = true}, crash_as_user);
    ASSERT_EQ(result.end_signal, SIGSEGV) << result.standard_error;
    EXPECT_EQ(size_left(dir / "sirene.wav"), 0);
  }
}
#endif

#if defined(SIREN_ENDING_SHIM)
TEST(Endings, AHandlerHoldsOffEveryOtherEndingWhileItTakesTheFileBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A second ending signal in the middle of the take-back: raised on the
  // handler's own thread, it must wait until the handler is done (were it
  // let in, its handler would wait for the first forever); sent to another
  // thread, that thread's handler must wait for the take-back to end before
  // it ends the process (else the file stays, whole).
  // The same signal again on another thread (Ctrl+C twice) must find the
  // handler still there, not the default action.
  struct Case {
    const char* shim;
    int first_signal;
    std::vector<int> end_signals;  // either may end the run
  };
  const Case cases[] = {{"signal-in-handler", SIGTERM, {SIGTERM}},
                        {"ending-on-another-thread", SIGTERM, {SIGTERM, SIGUSR1}},
                        {"ending-on-another-thread", SIGUSR1, {SIGUSR1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shim << ", first " << strsignal(c.first_signal));
    ScratchDir dir;
    siren_test::RunningSiren siren(
        dir.path(), {"4000"}, {},
        {preload(SIREN_ENDING_SHIM), std::string("SIREN_TEST_SHIM=") + c.shim, "SIREN_SIMD=off"});
    ASSERT_GE(wait_for_growth(dir / "sirene.wav", 8u << 20), 8u << 20)
        << "the run did not get going";
    if (siren.other_thread_ids().empty()) {
      GTEST_SKIP() << "one processor: the run has no computing thread";
    }
    siren.signal(c.first_signal);
    bool hung = false;
    const ProgramResult result = siren.wait_at_most(HANG_LIMIT, &hung);
    ASSERT_FALSE(hung) << "a second ending came into the first";
    EXPECT_NE(std::find(c.end_signals.begin(), c.end_signals.end(), result.end_signal),
              c.end_signals.end())
        << "ended by " << result.end_signal;
    EXPECT_EQ(size_left(dir / "sirene.wav"), -1);
  }
}

TEST(Endings, AWriteUnderWayEndsBeforeTheFileIsTakenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A write of the samples is about to reach the file when an ending comes
  // on another thread, and the handler is slow to end the process after
  // the take-back: were it not to wait for the write, the write would land
  // after the file was emptied, and a hard link would keep a hole and
  // samples.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "one processor: the run has no other thread to end it";
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ScratchDir dir;
    write_file(dir / "sirene.wav", {'o', 'l', 'd'});
    fs::create_hard_link(dir / "sirene.wav", dir / "other-name.wav");
    siren_test::RunningSiren siren(
        dir.path(), {"4000"}, {},
        {preload(SIREN_ENDING_SHIM), "SIREN_TEST_SHIM=ending-during-a-write", "SIREN_SIMD=off"});
    bool hung = false;
    const ProgramResult result = siren.wait_at_most(HANG_LIMIT, &hung);
    ASSERT_FALSE(hung);
    EXPECT_EQ(result.end_signal, SIGUSR1);
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
    EXPECT_EQ(size_left(dir / "other-name.wav"), 0);
  }
}

TEST(Endings, TheRareMomentsOfTheCreateLeaveNoNewFileAndNoOldOneChanged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes must come first among the preloaded libraries";
#endif
  // A truncation that fails, a keeper of the claim that cannot be made,
  // and a fault while the file layer holds the other signals off. A file
  // the run has just created is taken back; an existing one is left as it
  // was when the run fails before writing to it. The fault takes an
  // existing file back too: the run had claimed it.
  struct Case {
    const char* shim;
    bool old_file;
    int exit_status;
    int end_signal;
    const char* message;
    intmax_t left;  // bytes left under the name, -1 for no file
  };
  const Case cases[] = {
      {"fail-truncate", false, 1, 0, "siren: cannot create sirene.wav: Input/output error\n", -1},
      {"fail-truncate", true, 1, 0, "siren: cannot create sirene.wav: Input/output error\n", 3},
      {"fail-keeper", false, 1, 0, "siren: cannot create sirene.wav: Too many open files\n", -1},
      {"fail-keeper", true, 1, 0, "siren: cannot create sirene.wav: Too many open files\n", 3},
      {"fault-in-truncate", false, -1, SIGSEGV, "", -1},
      {"fault-in-truncate", true, -1, SIGSEGV, "", -1},
      // A disk without room for the file, found by reserving its space, on
      // the file systems where the space is reserved: the run fails before
      // it writes a sample (the shim aborts a write), and the claimed file
      // is taken back.
      {"no-space", false, 1, 0, "siren: cannot write sirene.wav: No space left on device\n", -1},
      {"no-space", true, 1, 0, "siren: cannot write sirene.wav: No space left on device\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shim << (c.old_file ? ", over an old file" : ""));
    ScratchDir dir;
    if (std::strcmp(c.shim, "no-space") == 0 && !reserves_space_in(dir.path())) {
      continue;  // the space is not reserved on this file system
    }
    if (c.old_file) {
      write_file(dir / "sirene.wav", {'o', 'l', 'd'});
    }
    const ProgramResult result =
        run_siren(dir.path(), {"1"}, {},
                  {preload(SIREN_ENDING_SHIM), std::string("SIREN_TEST_SHIM=") + c.shim});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.end_signal, c.end_signal);
    EXPECT_EQ(result.standard_error, c.message);
    EXPECT_EQ(size_left(dir / "sirene.wav"), c.left);
    if (c.left == 3) {
      EXPECT_EQ(read_file(dir / "sirene.wav"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
  }
}
#endif

}  // namespace
