// siren: writes ten cycles of a siren sweep to "sirene.wav".
// Usage: siren [period_seconds [low_hz [high_hz]]] | --help | --version
#include <cstdlib>

#include "platform_endings.hpp"
#include "settings.hpp"
#include "siren_run.hpp"

namespace {

int exit_status(RunResult result) {
  switch (result) {
    case RunResult::WRITTEN:
      return 0;
    case RunResult::FAILED:
      return 1;  // memory or the output failed
    case RunResult::REFUSED:
      return 2;  // the run was refused before it began
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any output: a closed pipe or a file size limit must make a write
  // fail, standard output's included, and every ending take back the file.
  platform_prepare_process();
  // Neither text request creates or touches any file.
  const CommandRequest request = read_request(argc, argv);
  if (request != CommandRequest::RUN) {
    return exit_status(print_requested_text(request));
  }
  return exit_status(run_program(RunRequest{.settings = read_settings(argc, argv),
                                            .period_text = period_argument(argc, argv),
                                            .simd = std::getenv("SIREN_SIMD")}));
}
