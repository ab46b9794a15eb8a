// The tests' helpers (test_support.hpp): scratch directories, the built
// program run with its output and status caught, and the siren computed
// the plainest possible way.
#include "test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "synthesis.hpp"
#include "wave_file.hpp"

namespace siren_test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "siren-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a scratch directory");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

FileSizeLimit::FileSizeLimit(uint64_t bytes) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  saved_current_ = saved.rlim_cur;
  saved_maximum_ = saved.rlim_max;
  saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit lowered{static_cast<rlim_t>(bytes), saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
  const rlimit saved{static_cast<rlim_t>(saved_current_), static_cast<rlim_t>(saved_maximum_)};
  setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler_);
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

namespace {

void set_limit(int resource, uint64_t bytes) {
  if (bytes != 0) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (setrlimit(resource, &limit) != 0) {
      _exit(126);
    }
  }
}

// Every signal's disposition as a shell gives a program it starts (the
// default), but for one the program is to start out ignoring, and none held
// (async-signal-safe, for the child between fork and exec).
void start_with_default_signals(int ignored_signal) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::signal(signal_number, signal_number == ignored_signal ? SIG_IGN : SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Holds this process to the first count of the processors it may run on,
// or to all of them where it has fewer (async-signal-safe: system calls on
// a set on the stack).
bool hold_to_processors(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return false;
  }
  cpu_set_t held;
  CPU_ZERO(&held);
  int taken = 0;
  for (size_t cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &held);
      ++taken;
    }
  }
  return taken > 0 && sched_setaffinity(0, sizeof held, &held) == 0;
}

// A core dump only where a case asks for one: the program's would
// otherwise land in the scratch directories.
void limit_core_dumps(bool core_dumps) {
  rlimit limit{};
  getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = core_dumps ? limit.rlim_max : 0;
  setrlimit(RLIMIT_CORE, &limit);
}

// The program and its arguments, for exec.
std::vector<std::string> program_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> text{SIREN_PROGRAM};
  text.insert(text.end(), args.begin(), args.end());
  return text;
}

// This process's environment, less the variables that environment sets and
// the one named by dropped ("NAME=", if any), followed by environment.
std::vector<std::string> child_environment(const Environment& environment,
                                           std::string_view dropped = {}) {
  std::vector<std::string> text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('=') + 1);
    const bool replaced =
        std::any_of(environment.begin(), environment.end(), [&](const std::string& set) {
          return std::string_view(set).substr(0, name.size()) == name;
        });
    if (name != dropped && !replaced) {
      text.emplace_back(*entry);
    }
  }
  text.insert(text.end(), environment.begin(), environment.end());
  return text;
}

// The strings as the null-terminated list exec takes.
std::vector<char*> exec_list(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) {
    list.push_back(text.data());
  }
  list.push_back(nullptr);
  return list;
}

}  // namespace

RunningSiren::RunningSiren(const fs::path& work_dir, const std::vector<std::string>& args,
                           const ChildLimits& limits, const Environment& environment) {
  const std::string out_path = capture_ / "stdout";
  const std::string err_path = capture_ / "stderr";
  std::vector<std::string> argv_text = program_arguments(args);
  std::vector<char*> argv = exec_list(argv_text);

  // AddressSanitizer reserves its shadow memory at start-up, which an
  // address-space limit would forbid; under it, its own allocator is limited
  // instead, which refuses the buffer just as the system would.
  std::vector<std::string> env_text = child_environment(environment, "ASAN_OPTIONS=");
  uint64_t address_space_limit = limits.address_space_bytes;
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  std::string child_asan_options = asan_options != nullptr ? asan_options : "";
#if defined(__SANITIZE_ADDRESS__)
  if (address_space_limit != 0) {
    child_asan_options += ":allocator_may_return_null=1:max_allocation_size_mb=" +
                          std::to_string(address_space_limit >> 20);
    address_space_limit = 0;
  }
#endif
  if (!child_asan_options.empty()) {
    env_text.push_back("ASAN_OPTIONS=" + child_asan_options);
  }
  std::vector<char*> envp = exec_list(env_text);

  // Opened here and run from its descriptor, so that a run as an ordinary
  // user needs no way through the build's directories (a clone in root's
  // home, say), only leave to execute the program itself.
  const int program = open(argv[0], O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (limits.output_to_closed_pipe) {
      int ends[2];
      if (pipe(ends) != 0) {
        _exit(125);
      }
      close(ends[0]);
      out = ends[1];
    }
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(125);
    }
    // Root's processes are exempt from the process limit, and its file
    // permissions stop nothing: such runs take an ordinary user instead.
    if ((limits.ordinary_user || limits.no_threads) && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(ORDINARY_USER_ID) != 0 ||
         setuid(ORDINARY_USER_ID) != 0)) {
      _exit(125);
    }
    if (chdir(work_dir.c_str()) != 0) {
      _exit(125);
    }
    set_limit(RLIMIT_AS, address_space_limit);
    set_limit(RLIMIT_FSIZE, limits.file_size_bytes);
    set_limit(RLIMIT_STACK, limits.stack_bytes);
    // One process, this one, is all the user may have: no thread starts.
    set_limit(RLIMIT_NPROC, limits.no_threads ? 1 : 0);
    limit_core_dumps(limits.core_dumps);
    if (limits.processors > 0 && !hold_to_processors(limits.processors)) {
      _exit(125);
    }
    start_with_default_signals(limits.ignored_signal);
    if (program >= 0) {
      fexecve(program, argv.data(), envp.data());
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (program >= 0) {
    close(program);
  }
  pid_ = pid;
}

RunningSiren::~RunningSiren() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

void RunningSiren::signal(int signal_number) const { kill(pid_, signal_number); }

int RunningSiren::thread_count() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  // An ended process that is not waited for yet stays, a zombie, with its
  // one thread counted: that counts as none.
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) {
      return 0;
    }
    if (line.rfind("Threads:", 0) == 0) {
      return std::atoi(line.c_str() + 8);
    }
  }
  return 0;
}

std::vector<int> RunningSiren::other_thread_ids() const {
  std::vector<int> ids;
  std::error_code gone;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", gone)) {
    const int id = std::atoi(entry.path().filename().c_str());
    if (id != pid_) {
      ids.push_back(id);
    }
  }
  return ids;
}

void RunningSiren::signal_thread(int thread_id, int signal_number) const {
  syscall(SYS_tgkill, pid_, thread_id, signal_number);
}

ProgramResult RunningSiren::wait_at_most(std::chrono::milliseconds limit, bool* hung) {
  const auto end = std::chrono::steady_clock::now() + limit;
  *hung = false;
  for (;;) {
    // Looks without reaping: wait() does that.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0) {
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *hung = true;
      kill(pid_, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return wait();
}

ProgramResult RunningSiren::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ProgramResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.dumped_core = WIFSIGNALED(status) && WCOREDUMP(status);
  const std::vector<uint8_t> out_bytes = read_file(capture_ / "stdout");
  const std::vector<uint8_t> err_bytes = read_file(capture_ / "stderr");
  result.standard_output.assign(out_bytes.begin(), out_bytes.end());
  result.standard_error.assign(err_bytes.begin(), err_bytes.end());
  return result;
}

ProgramResult run_siren(const fs::path& work_dir, const std::vector<std::string>& args,
                        const ChildLimits& limits, const Environment& environment) {
  return RunningSiren(work_dir, args, limits, environment).wait();
}

WatchedRun run_siren_watched(const fs::path& work_dir, const std::vector<std::string>& args,
                             ProgramOutput output, const Environment& environment,
                             const WatchOptions& options) {
  WatchedRun run;
  int reader = -1;
  int keeper = -1;
  std::string terminal_name;
  int pipe_ends[2] = {-1, -1};
  if (output == ProgramOutput::TERMINAL) {
    reader = posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0 || ptsname(reader) == nullptr) {
      if (reader >= 0) {
        close(reader);
      }
      return run;
    }
    terminal_name = ptsname(reader);
    // A terminal whose last other end closes can end the reading before the
    // last output has crossed to this side (seen on Linux 6.18: a failure
    // message lost after the erased progress line). So this side holds the
    // terminal open as well, and the run's end is learnt from the process.
    keeper = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
    if (keeper < 0) {
      close(reader);
      return run;
    }
    if (options.columns > 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = static_cast<unsigned short>(options.columns);
      ioctl(keeper, TIOCSWINSZ, &size);
    }
  } else {
    if (pipe(pipe_ends) != 0) {
      return run;
    }
    reader = pipe_ends[0];
  }
  run.started = true;

  std::vector<std::string> argv_text = program_arguments(args);
  std::vector<char*> argv = exec_list(argv_text);
  std::vector<std::string> env_text = child_environment(environment);
  std::vector<char*> envp = exec_list(env_text);

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec.
    int writer = pipe_ends[1];
    if (output == ProgramOutput::TERMINAL) {
      // Not the run's controlling terminal, which its end would hang up,
      // unless Ctrl+C is to be typed on it.
      setsid();
      writer = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
      if (writer >= 0 && options.interrupt_after != nullptr && ioctl(writer, TIOCSCTTY, 0) != 0) {
        _exit(125);
      }
      close(keeper);
    }
    if (writer < 0 || dup2(writer, 1) < 0 || dup2(writer, 2) < 0 || chdir(work_dir.c_str()) != 0) {
      _exit(125);
    }
    close(reader);
    set_limit(RLIMIT_FSIZE, options.file_size_limit);
    if (options.processors > 0 && !hold_to_processors(options.processors)) {
      _exit(125);
    }
    limit_core_dumps(false);
    start_with_default_signals(0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pipe_ends[1] >= 0) {
    close(pipe_ends[1]);
  }
  // Read until the end of the pipe's stream, or until the run has ended and
  // a pause brings nothing more from the terminal.
  constexpr int QUIET_MS = 200;
  bool ended = false;
  bool interrupted = false;
  int status = 0;
  char buffer[4096];
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    const int count = poll(&ready, 1, QUIET_MS);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count > 0) {
      const ssize_t n = read(reader, buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
        if (!interrupted && options.interrupt_after != nullptr &&
            run.output.find(options.interrupt_after) != std::string::npos) {
          const char control_c = '\x03';
          interrupted = write(reader, &control_c, 1) == 1;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;  // the end of the stream
    }
    if (count < 0 || ended) {
      break;
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (keeper >= 0) {
    close(keeper);
  }
  close(reader);
  while (!ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

FifoReader::FifoReader(const fs::path& path, uint64_t bytes_per_second, uint64_t stop_at)
    : path_(path) {
  made_ = mkfifo(path.c_str(), 0666) == 0;
  if (made_) {
    reader_ =
        std::thread([this, bytes_per_second, stop_at] { read_all(bytes_per_second, stop_at); });
  }
}

FifoReader::~FifoReader() { finish(); }

void FifoReader::read_all(uint64_t bytes_per_second, uint64_t stop_at) {
  // Waits here for a writer (or for finish, which lets it go).
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> piece(65536);
  uint64_t total = 0;
  while (fd >= 0) {
    size_t wanted = piece.size();
    if (total < stop_at) {
      wanted = static_cast<size_t>(std::min<uint64_t>(wanted, stop_at - total));
    }
    const ssize_t n = read(fd, piece.data(), wanted);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    total += static_cast<uint64_t>(n);
    {
      std::unique_lock<std::mutex> held(lock_);
      bytes_.insert(bytes_.end(), piece.begin(), piece.begin() + n);
      if (total == stop_at) {
        stopped_ = true;
        changed_.notify_all();
        changed_.wait(held, [this] { return go_on_; });
      }
    }
    if (bytes_per_second != 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(total * 1000000 / bytes_per_second));
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  const std::lock_guard<std::mutex> held(lock_);
  ended_ = true;
  changed_.notify_all();
}

bool FifoReader::wait_stopped() {
  std::unique_lock<std::mutex> held(lock_);
  changed_.wait_for(held, std::chrono::seconds(10), [this] { return stopped_ || ended_; });
  return stopped_;
}

void FifoReader::go_on() {
  const std::lock_guard<std::mutex> held(lock_);
  go_on_ = true;
  changed_.notify_all();
}

std::vector<uint8_t> FifoReader::finish() {
  if (!reader_.joinable()) {
    const std::lock_guard<std::mutex> held(lock_);
    return bytes_;
  }
  go_on();
  // A reader still waiting for a writer is let go by a writer that opens
  // and closes at once; one reading on meets the pipe's end as before.
  std::unique_lock<std::mutex> held(lock_);
  while (!changed_.wait_for(held, std::chrono::milliseconds(10), [this] { return ended_; })) {
    held.unlock();
    const int writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      close(writer);
    }
    held.lock();
  }
  held.unlock();
  reader_.join();
  return bytes_;
}

bool holds_the_run(const fs::path& path, const SirenSettings& settings) {
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return false;
  }
  WaveHeader header{};
  bool same = std::fread(header.data(), 1, header.size(), file) == header.size() &&
              header == build_wave_header(count);
  SirenSynthesis synthesis(settings, SynthesisLevel::PLAIN);
  std::vector<int16_t> samples(size_t{1} << 20);
  std::vector<uint8_t> expected;
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (int64_t done = 0; same && done < count;) {
    const int64_t piece = std::min<int64_t>(static_cast<int64_t>(samples.size()), count - done);
    synthesis.next(samples.data(), piece);
    expected = expected_file_bytes(std::vector<int16_t>(samples.begin(), samples.begin() + piece));
    expected.erase(expected.begin(), expected.begin() + WAVE_HEADER_SIZE);
    same = std::fread(bytes.data(), 1, expected.size(), file) == expected.size() &&
           std::equal(expected.begin(), expected.end(), bytes.begin());
    done += piece;
  }
  same = same && std::fgetc(file) == EOF;
  std::fclose(file);
  return same;
}

std::vector<std::string> screen_of(const std::string& text) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (const char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column >= line.size()) {
        line.resize(column + 1, ' ');
      }
      line[column++] = c;
    }
  }
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return lines;
}

std::vector<uint8_t> expected_file_bytes(const std::vector<int16_t>& samples) {
  const WaveHeader header = build_wave_header(static_cast<int64_t>(samples.size()));
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (const int16_t sample : samples) {
    const auto value = static_cast<uint16_t>(sample);
    bytes.push_back(static_cast<uint8_t>(value & 0xFFu));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  return bytes;
}

std::vector<int16_t> reference_siren(const SirenSettings& settings) {
  const int64_t count = int64_t{settings.period_seconds} * 441000;
  std::vector<int16_t> samples(static_cast<size_t>(count));
  for_each_reference_phase(settings, count, [&](int64_t i, double phase) {
    samples[static_cast<size_t>(i)] = reference_sample(phase);
  });
  return samples;
}

std::vector<SynthesisLevel> vector_levels() {
  std::vector<SynthesisLevel> levels(available_levels().begin(), available_levels().end());
  std::erase(levels, SynthesisLevel::PLAIN);
  return levels;
}

}  // namespace siren_test
