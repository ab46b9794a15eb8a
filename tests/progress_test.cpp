// The built program's progress line: on a terminal a long run shows how much
// of the file is written and leaves the terminal clean, also when it fails;
// with standard error a pipe or a file it prints nothing, as always.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "synthesis.hpp"
#include "test_support.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::ScratchDir;
using siren_test::screen_of;

// A run long enough to be watched: with one sine a sample, seconds even on
// a fast machine, 882 MB.
const std::vector<std::string> LONG_RUN_ARGS = {"1000"};
const SirenSettings LONG_RUN_SETTINGS{1000, 220, 440};
const char* const LONG_RUN_TOTAL = " of 882.0 MB written (";

enum class Output { TERMINAL, PIPE };

struct OutputRun {
  bool started = false;  // false: no pseudo-terminal to be had
  int exit_status = -1;
  std::string output;  // standard output and standard error, as they came
};

// Runs the program in work_dir, SIREN_SIMD=off, with standard output and
// standard error both on a new pseudo-terminal or both into a pipe, and
// reads all that comes until it ends. file_size_limit: 0 for none.
OutputRun run_with_output(const fs::path& work_dir, Output output, uint64_t file_size_limit = 0) {
  OutputRun run;
  int reader = -1;
  std::string terminal_name;
  int pipe_ends[2] = {-1, -1};
  if (output == Output::TERMINAL) {
    reader = posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0 || ptsname(reader) == nullptr) {
      if (reader >= 0) {
        close(reader);
      }
      return run;
    }
    terminal_name = ptsname(reader);
  } else {
    if (pipe(pipe_ends) != 0) {
      return run;
    }
    reader = pipe_ends[0];
  }
  run.started = true;

  std::vector<std::string> argv_text{SIREN_PROGRAM};
  argv_text.insert(argv_text.end(), LONG_RUN_ARGS.begin(), LONG_RUN_ARGS.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, 11) != "SIREN_SIMD=") {
      env_text.emplace_back(*entry);
    }
  }
  env_text.emplace_back("SIREN_SIMD=off");
  std::vector<char*> envp;
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    int writer = pipe_ends[1];
    if (output == Output::TERMINAL) {
      setsid();
      writer = open(terminal_name.c_str(), O_RDWR);
    }
    if (writer < 0 || dup2(writer, 1) < 0 || dup2(writer, 2) < 0 || chdir(work_dir.c_str()) != 0) {
      _exit(125);
    }
    close(reader);
    if (file_size_limit != 0) {
      const rlimit limit{static_cast<rlim_t>(file_size_limit),
                         static_cast<rlim_t>(file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE}) {
      ::signal(signal_number, SIG_DFL);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pipe_ends[1] >= 0) {
    close(pipe_ends[1]);
  }
  // Until the end of the stream, or on a terminal the error that says its
  // other side is closed.
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(reader);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Whether the file holds exactly the run of the settings; the samples are
// compared a piece at a time, so that no test needs the whole run in memory.
bool holds_the_run(const fs::path& path, const SirenSettings& settings) {
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  WaveHeader header{};
  bool same = std::fread(header.data(), 1, header.size(), file) == header.size() &&
              header == build_wave_header(count);
  SirenSynthesis synthesis(settings);
  std::vector<int16_t> samples(size_t{1} << 20);
  std::vector<uint8_t> expected;
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (int64_t done = 0; same && done < count;) {
    const int64_t piece = std::min<int64_t>(static_cast<int64_t>(samples.size()), count - done);
    synthesis.next(samples.data(), piece);
    expected = siren_test::expected_file_bytes(
        std::vector<int16_t>(samples.begin(), samples.begin() + piece));
    expected.erase(expected.begin(), expected.begin() + WAVE_HEADER_SIZE);
    same = std::fread(bytes.data(), 1, expected.size(), file) == expected.size() &&
           std::equal(expected.begin(), expected.end(), bytes.begin());
    done += piece;
  }
  same = same && std::fgetc(file) == EOF;
  std::fclose(file);
  return same;
}

std::vector<std::string> shown_lines(const std::string& output) {
  std::vector<std::string> lines = screen_of(output);
  std::erase(lines, "");
  return lines;
}

TEST(Progress, ALongRunOnATerminalShowsHowFarItIsAndLeavesTheLineClean) {
  ScratchDir dir;
  const OutputRun run = run_with_output(dir.path(), Output::TERMINAL);
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.exit_status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("\rsiren: ", 0), 0u) << run.output;
  EXPECT_NE(run.output.find(LONG_RUN_TOTAL), std::string::npos) << run.output;
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 0) << run.output;
  EXPECT_EQ(shown_lines(run.output), std::vector<std::string>{}) << run.output;
  EXPECT_TRUE(holds_the_run(dir / "sirene.wav", LONG_RUN_SETTINGS));
}

TEST(Progress, AFailureOnATerminalLeavesOnlyItsMessage) {
  // The file size limit stops the run after most of its file, long after the
  // line was first drawn.
  ScratchDir dir;
  const OutputRun run = run_with_output(dir.path(), Output::TERMINAL, 700000000);
  if (!run.started) {
    GTEST_SKIP() << "no pseudo-terminal to be had";
  }
  EXPECT_EQ(run.exit_status, 1) << run.output;
  EXPECT_NE(run.output.find(LONG_RUN_TOTAL), std::string::npos) << run.output;
  EXPECT_EQ(shown_lines(run.output),
            std::vector<std::string>{"siren: cannot write sirene.wav: File too large"})
      << run.output;
  EXPECT_FALSE(fs::exists(dir / "sirene.wav"));
}

TEST(Progress, NothingIsPrintedWhenStandardErrorIsNotATerminal) {
  {
    SCOPED_TRACE("into a pipe");
    ScratchDir dir;
    const OutputRun run = run_with_output(dir.path(), Output::PIPE);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", LONG_RUN_SETTINGS));
  }
  {
    SCOPED_TRACE("into a file");
    ScratchDir dir;
    const siren_test::ProgramResult result =
        siren_test::run_siren(dir.path(), LONG_RUN_ARGS, {}, {"SIREN_SIMD=off"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output + result.standard_error, "");
    EXPECT_TRUE(holds_the_run(dir / "sirene.wav", LONG_RUN_SETTINGS));
  }
}

}  // namespace
