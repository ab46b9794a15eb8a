// The program's run, from what the command line and the environment give
// to a finished sirene.wav: the settings checked, memory, the file, the
// samples, the progress line, and each failure said in one line on standard
// error. main reads the command line and gives the exit status.
#pragma once

#include "settings.hpp"
#include "siren.hpp"

// How a run ended, which main maps to the exit status.
enum class RunResult {
  WRITTEN,  // the file, or the text asked for, is all written
  FAILED,   // memory or the output failed
  REFUSED,  // the period or SIREN_SIMD was refused before anything was touched
};

// What a run is given.
struct RunRequest {
  SirenSettings settings;
  // The period's argument as typed, or null where there is none (the
  // default period): a refusal shows it where it differs from the number
  // it is read as.
  const char* period_text;
  // SIREN_SIMD's value, or null where it is unset.
  const char* simd;
};

// Prints the text that --help or --version asks for on standard output;
// FAILED where standard output does not take all of it (a full disk, for
// example). Creates and touches no file.
RunResult print_requested_text(CommandRequest request);

// Writes the run's file: the settings and the level checked first, then the
// ring's memory, all that the samples need (without it an existing file
// stays as it was), then the file and its space, then the samples. A
// failure takes the file back.
RunResult run_program(const RunRequest& request);
