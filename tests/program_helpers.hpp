// What the program's end-to-end tests share: watching a run's file grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace siren_test {

// Waits until the file at path has grown to at least bytes, for up to ten
// seconds; returns its size.
inline uintmax_t wait_for_growth(const std::filesystem::path& path, uintmax_t bytes) {
  std::error_code no_file;
  uintmax_t size = 0;
  for (int i = 0; i < 2000; ++i) {
    size = std::filesystem::file_size(path, no_file);
    if (!no_file && size >= bytes) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return no_file ? 0 : size;
}

}  // namespace siren_test
