// The built program's runs that must leave nothing half-written, whatever
// is in the way: a second run, hard links, directories the user cannot
// write or that are immutable, a link past PATH_MAX, a pipe whose reader
// goes, a lease, a small stack without threads. Each run ends with status 0
// and the exact file, or with one line on standard error and no partial
// file under any name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program_helpers.hpp"
#include "synthesis.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::expected_file_bytes;
using siren_test::holds_the_run;
using siren_test::ProgramResult;
using siren_test::read_file;
using siren_test::reference_siren;
using siren_test::run_siren;
using siren_test::ScratchDir;
using siren_test::wait_for_growth;
using siren_test::write_file;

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
    // What the trace calls the case.
    std::string name;
    // Makes what is in the way; returns the working directory, by default
    // the scratch directory as it is.
    std::function<fs::path(const ScratchDir&, Shared&)> prepare =
        [](const ScratchDir& dir, Shared&) { return dir.path(); };
    // The program's arguments: a run of one second unless the case says.
    std::vector<std::string> args = {"1"};
    // The limits it runs under, by default none.
    siren_test::ChildLimits limits = {};
    // Variables set for it, by default none.
    siren_test::Environment environment = {};
    // Done while the program runs, if anything.
    std::function<void(const ScratchDir&, siren_test::RunningSiren&, Shared&)> while_running =
        nullptr;
    // Its exit status; -1 when a signal must end it.
    int exit_status = 0;
    // The signal that must end it; 0 for none.
    int end_signal = 0;
    // All of standard error, by default nothing; null where a limit cuts it
    // short.
    const char* message = "";
    // What must be left afterwards; every case says.
    std::function<void(const ScratchDir&, Shared&)> check = nullptr;
  };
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

  // An old file that sirene.wav is a second name of: the name goes, and
  // what the other name keeps is emptied.
  const auto old_file_linked = [&](const ScratchDir& dir, Shared&) {
    write_file(dir / "keep.wav", old_file);
    fs::create_hard_link(dir / "keep.wav", dir / "sirene.wav");
    return dir.path();
  };
  const auto name_gone_link_emptied = [&](const ScratchDir& dir, Shared&) {
    EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
    empty_file_left(dir / "keep.wav");
  };

  std::vector<Case> cases = {
      {.name = "a second siren while the first writes",
       .args = {"200"},
       .while_running =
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
       .check =
           [&](const ScratchDir& dir, Shared&) {
             EXPECT_TRUE(holds_the_run(dir / "sirene.wav", {200, 220, 440}));
             // Once the first is done, the file is free for the next.
             const ProgramResult next = run_siren(dir.path(), {"1", "100", "1000"});
             EXPECT_EQ(next.exit_status, 0);
             EXPECT_TRUE(read_file(dir / "sirene.wav") ==
                         expected_file_bytes(reference_siren({1, 100, 1000})));
           }},
      {.name = "a hard link to sirene.wav, and the file size limit is reached",
       .prepare = old_file_linked,
       .limits = {.file_size_bytes = 102400},
       .exit_status = 1,
       .message = too_large,
       .check = name_gone_link_emptied},
      {.name = "a hard link to sirene.wav, and an interrupt while writing",
       .prepare = old_file_linked,
       .args = {"4000"},
       .while_running =
           [](const ScratchDir& dir, siren_test::RunningSiren& siren, Shared&) {
             EXPECT_GE(wait_for_growth(dir / "keep.wav", 8u << 20), 8u << 20);
             siren.signal(SIGINT);
           },
       .exit_status = -1,
       .end_signal = SIGINT,
       .check = name_gone_link_emptied},
      {.name = "a directory the user cannot write to, and the file size limit is reached",
       .prepare =
           [&](const ScratchDir& dir, Shared&) {
             fs::create_directory(dir / "read-only");
             open_to_all(dir / "read-only");
             fs::permissions(dir.path(), fs::perms::all);
             fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec |
                                                    fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read |
                                                    fs::perms::others_exec);
             return dir / "read-only";
           },
       .limits = {.file_size_bytes = 65536, .ordinary_user = true},
       .exit_status = 1,
       .message = too_large,
       .check =
           [&](const ScratchDir& dir, Shared&) {
             empty_file_left(dir / "read-only" / "sirene.wav");
             fs::permissions(dir / "read-only", fs::perms::owner_all, fs::perm_options::add);
           }},
      {.name = "sirene.wav links to a file whose absolute path is longer than PATH_MAX",
       .prepare =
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
       .limits = {.file_size_bytes = 65536},
       .exit_status = 1,
       .message = too_large,
       .check =
           [](const ScratchDir& dir, Shared& shared) {
             EXPECT_TRUE(fs::is_symlink(dir / "sirene.wav"));
             EXPECT_FALSE(exists_at(shared.deep->fd(), shared.deep->file_name().c_str()));
             shared.deep.reset();
           }},
      {.name = "sirene.wav is a pipe whose reader goes away",
       .prepare =
           [](const ScratchDir& dir, Shared&) {
             EXPECT_EQ(mkfifo((dir / "sirene.wav").c_str(), 0666), 0);
             return dir.path();
           },
       .while_running =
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
       .exit_status = 1,
       .message = broken_pipe,
       .check =
           [](const ScratchDir& dir, Shared&) {
             EXPECT_EQ(fs::status(dir / "sirene.wav").type(), fs::file_type::fifo);
           }},
      {.name = "--help into a pipe whose reader has gone",
       .prepare = old_file_here,
       .args = {"--help"},
       .limits = {.output_to_closed_pipe = true},
       .exit_status = 1,
       .message = "siren: cannot write to standard output: Broken pipe\n",
       .check = [&](const ScratchDir& dir,
                    Shared&) { EXPECT_EQ(read_file(dir / "sirene.wav"), old_file); }},
      // The limit cuts standard error's capture short as well: only the
      // status and the first bytes of the text can be checked.
      {.name = "--version into a file under a file size limit",
       .prepare = old_file_here,
       .args = {"--version"},
       .limits = {.file_size_bytes = 8},
       .exit_status = 1,
       .message = nullptr,
       .check = [&](const ScratchDir& dir,
                    Shared&) { EXPECT_EQ(read_file(dir / "sirene.wav"), old_file); }},
      {.name = "an interrupt while the open waits for another program's lease",
       .prepare =
           [&](const ScratchDir& dir, Shared& shared) {
             write_file(dir / "sirene.wav", old_file);
             // The lease's holder is told of the program's open by SIGIO.
             ::signal(SIGIO, SIG_IGN);
             shared.fd = open((dir / "sirene.wav").c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(fcntl(shared.fd, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
             return dir.path();
           },
       .while_running =
           [](const ScratchDir&, siren_test::RunningSiren& siren, Shared& shared) {
             std::this_thread::sleep_for(std::chrono::seconds(1));
             shared.signalled = std::chrono::steady_clock::now();
             siren.signal(SIGINT);
           },
       .exit_status = -1,
       .end_signal = SIGINT,
       .check =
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
      cases.push_back({.name = "an immutable directory, and the file size limit is reached",
                       .prepare =
                           [&](const ScratchDir& dir, Shared&) {
                             fs::create_directory(dir / "locked");
                             write_file(dir / "locked" / "sirene.wav", old_file);
                             set_immutable(dir / "locked", true);
                             return dir / "locked";
                           },
                       .limits = {.file_size_bytes = 65536},
                       .exit_status = 1,
                       .message = too_large,
                       .check =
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
      cases.push_back({.name = std::string("a 20 KiB stack and no thread, SIREN_SIMD=") +
                               synthesis_level_name(level),
                       .prepare =
                           [&](const ScratchDir& dir, Shared&) {
                             open_to_all(dir.path());
                             return dir.path();
                           },
                       .args = {"1", "100", "1000"},
                       .limits = {.stack_bytes = 20u << 10, .no_threads = true},
                       .environment = {std::string("SIREN_SIMD=") + synthesis_level_name(level)},
                       .check =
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

}  // namespace
