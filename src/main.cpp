// siren: writes ten cycles of a siren sweep to "sirene.wav".
// Usage: siren [period_seconds [low_hz [high_hz]]] | --help | --version
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "message_line.hpp"
#include "platform_endings.hpp"
#include "platform_file.hpp"
#include "platform_terminal.hpp"
#include "progress_line.hpp"
#include "sample_ring.hpp"
#include "settings.hpp"
#include "siren.hpp"
#include "synthesis.hpp"
#include "wave_file.hpp"

namespace {

constexpr int EXIT_RUN_FAILED = 1;  // memory or the output file failed
constexpr int EXIT_REFUSED = 2;     // the run was refused before it began

// Samples written between looks at the progress line: 2 MB, a few
// milliseconds of writing, so the clock is read rarely.
constexpr int64_t PROGRESS_PIECE_SAMPLES = int64_t{1} << 20;

// Every failure message is a MessageLine: one write from a fixed buffer,
// which a run short of stack or memory can still afford.
int report_file_error(const WaveFileError& error) {
  char reason[200];
  MessageLine()
      .text("siren: cannot ")
      .text(error.action)
      .text(" ")
      .text(OUTPUT_FILE_NAME)
      .text(": ")
      .text(error.system_error == FILE_CLAIMED_ERROR ? "another siren is writing it"
            : error.system_error == SAMPLE_COUNT_ERROR
                ? "the samples do not match its header"
                : platform_error_text(error.system_error, reason, sizeof reason))
      .write();
  return EXIT_RUN_FAILED;
}

// Prints the text asked for by --help or --version. Status 1 when standard
// output does not take all of it (a full disk, for example).
int print_requested_text(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    char reason[200];
    MessageLine()
        .text("siren: cannot write to standard output: ")
        .text(platform_error_text(errno, reason, sizeof reason))
        .write();
    return EXIT_RUN_FAILED;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any output: a closed pipe or a file size limit must make a write
  // fail, standard output's included, and every ending take back the file.
  platform_prepare_process();

  // Neither text request creates or touches any file.
  const CommandRequest request = read_request(argc, argv);
  if (request != CommandRequest::RUN) {
    return print_requested_text(request == CommandRequest::HELP ? usage_text(known_level_names())
                                                                : version_text());
  }

  const SirenSettings settings = read_settings(argc, argv);
  if (!period_is_accepted(settings.period_seconds)) {
    MessageLine()
        .text("siren: period ")
        .number(settings.period_seconds)
        .text(" is out of range: it must be from 0 to ")
        .number(MAX_PERIOD_SECONDS)
        .text(" seconds")
        .write();
    return EXIT_REFUSED;
  }

  // SIREN_SIMD names the vector level to compute with, for comparing them;
  // unset, the best one the processor has.
  const char* const simd = std::getenv("SIREN_SIMD");
  SynthesisLevel level = SynthesisLevel::PLAIN;
  const LevelChoice choice = choose_level(simd, &level);
  if (choice != LevelChoice::CHOSEN) {
    // The value as given, escaped: whatever it holds, the message is one line.
    MessageLine()
        .text("siren: SIREN_SIMD=")
        .shown(simd != nullptr ? simd : "")
        .text(": ")
        .text(choice == LevelChoice::UNKNOWN_NAME ? "no such level"
                                                  : "not available on this processor")
        .text("; use ")
        .text(available_level_names())
        .write();
    return EXIT_REFUSED;
  }

  // Memory first, so that a run that cannot have it leaves an existing file
  // as it was; nothing is allocated after it. The synthesis is spread over
  // as many computing threads as the processors the process may use pay
  // for, and the writing thread computes too rather than wait
  // (docs/performance.md).
  SampleRing ring(settings, RingOptions{.level = level});
  if (!ring.prepare()) {
    MessageLine()
        .text("siren: cannot obtain ")
        .number(ring.memory_bytes())
        .text(" bytes of memory for the samples")
        .write();
    return EXIT_RUN_FAILED;
  }
  // A person waiting at a terminal sees how far a long run has got; the
  // line is gone before the program ends or reports a failure.
  const int64_t sample_count = sample_count_for(settings.period_seconds);
  ProgressLine progress(stderr, platform_is_terminal(stderr), WAVE_HEADER_SIZE + 2 * sample_count);
  // Off the stack, which may be as small as 20 KiB: the writer holds a page
  // of samples waiting for the next.
  static WaveWriter writer;
  WaveFileError error{};
  WaveSink file(writer, &error);
  // The file, and its space, before any sample is computed: a disk without
  // room for it fails the run at once.
  bool written = writer.open(OUTPUT_FILE_NAME, sample_count, &error) != 0;
  if (written) {
    ring.start();
  }
  while (written && !ring.all_written()) {
    written = ring.write_some(file.sink(), PROGRESS_PIECE_SAMPLES) != 0;
    progress.update(WAVE_HEADER_SIZE + 2 * ring.samples_written());
  }
  written = written && writer.finish(&error) != 0;
  progress.erase();
  if (!written) {
    return report_file_error(error);
  }
  return 0;
}
