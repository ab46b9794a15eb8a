// The run in the order its steps must come, and its messages. Every
// failure message is a MessageLine: one write from a fixed buffer, which a
// run short of stack or memory can still afford.
#include "siren_run.hpp"

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "message_line.hpp"
#include "platform_file.hpp"
#include "platform_terminal.hpp"
#include "progress_line.hpp"
#include "sample_ring.hpp"
#include "synthesis.hpp"
#include "wave_file.hpp"

namespace {

// Samples written between looks at the progress line: 2 MB, a few
// milliseconds of writing, so the clock is read rarely.
constexpr int64_t PROGRESS_PIECE_SAMPLES = int64_t{1} << 20;

// Room for the system's description of an error in a failure message, on
// the stack: the systems' texts are shorter, and a longer one is cut short.
constexpr size_t ERROR_TEXT_BYTES = 200;

// The period as typed and, where the text is not the number's own form
// (it wrapped, or has a sign, zeros, spaces or more after it), the number
// it is read as.
RunResult refuse_period(const char* text, int32_t period) {
  MessageLine line;
  line.text("siren: period ");
  if (text == nullptr || reads_as_typed(text, period)) {
    line.number(period);
  } else {
    // Escaped, as any text from outside: the message stays one line.
    line.shown(text).text(" (read as ").number(period).text(")");
  }
  line.text(" is out of range: it must be from 0 to ")
      .number(MAX_PERIOD_SECONDS)
      .text(" seconds")
      .write();
  return RunResult::REFUSED;
}

RunResult refuse_level(const char* simd, LevelChoice choice) {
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
  return RunResult::REFUSED;
}

RunResult report_missing_memory(const SampleRing& ring) {
  MessageLine()
      .text("siren: cannot obtain ")
      .number(ring.memory_bytes())
      .text(" bytes of memory for the samples")
      .write();
  return RunResult::FAILED;
}

RunResult report_file_error(const WaveFileError& error) {
  char reason[ERROR_TEXT_BYTES];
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
  return RunResult::FAILED;
}

// The file from a prepared ring: created and its space reserved before any
// sample is computed, so that a disk without room for it fails the run at
// once; then the samples a piece at a time, the progress line updated
// between pieces.
RunResult write_file(SampleRing& ring, int64_t sample_count) {
  // A person waiting at a terminal sees how far a long run has got; the
  // line is gone before the program ends or reports a failure.
  ProgressLine progress(stderr, platform_is_terminal(stderr), wave_file_bytes(sample_count));
  // Off the stack, which may be as small as 20 KiB: the writer holds a page
  // of samples waiting for the next.
  static WaveWriter writer;
  WaveFileError error{};
  WaveSink file(writer, &error);
  // Whether the run is still on its way to a complete file.
  bool ok = writer.open(OUTPUT_FILE_NAME, sample_count, &error) != 0;
  if (ok) {
    // The ring is prepared (run_program), so all start does is start the
    // threads, which cannot fail: where none can be had, this thread
    // computes the jobs itself.
    [[maybe_unused]] const int started = ring.start();
    assert(started == 1);
  }
  while (ok && !ring.all_written()) {
    ok = ring.write_some(file.sink(), PROGRESS_PIECE_SAMPLES) != 0;
    progress.update(wave_file_bytes(ring.samples_written()));
  }
  ok = ok && writer.finish(&error) != 0;
  progress.erase();
  return ok ? RunResult::WRITTEN : report_file_error(error);
}

}  // namespace

RunResult print_requested_text(CommandRequest request) {
  const std::string text =
      request == CommandRequest::HELP ? usage_text(known_level_names()) : version_text();
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    char reason[ERROR_TEXT_BYTES];
    MessageLine()
        .text("siren: cannot write to standard output: ")
        .text(platform_error_text(errno, reason, sizeof reason))
        .write();
    return RunResult::FAILED;
  }
  return RunResult::WRITTEN;
}

RunResult run_program(const RunRequest& request) {
  const SirenSettings& settings = request.settings;
  if (!period_is_accepted(settings.period_seconds)) {
    return refuse_period(request.period_text, settings.period_seconds);
  }
  // SIREN_SIMD names the vector level to compute with, for comparing them;
  // unset, the best one the processor has.
  SynthesisLevel level = SynthesisLevel::PLAIN;
  const LevelChoice choice = choose_level(request.simd, &level);
  if (choice != LevelChoice::CHOSEN) {
    return refuse_level(request.simd, choice);
  }
  // Memory first, so that a run that cannot have it leaves an existing file
  // as it was; nothing is allocated after it but what starting the threads
  // takes (their stacks), whose lack only means fewer threads. The
  // synthesis is spread over as many computing threads as the processors
  // the process may use pay for, and the writing thread computes too rather
  // than wait (docs/performance.md).
  SampleRing ring(settings, RingOptions{.level = level});
  if (!ring.prepare()) {
    return report_missing_memory(ring);
  }
  return write_file(ring, run_counts(settings.period_seconds).samples);
}
