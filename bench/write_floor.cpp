// The floor for whole-process timings: a bare writer, the least a process
// does to put a run's file on disk. It writes what the program writes to
// "sirene.wav" in the working directory, the header and then 2 bytes a
// sample, from one buffer used over and over, and synthesises nothing and
// holds nothing sized by the run. Its writes begin at the file's start and
// are PIECE_BYTES each, so every one of them begins and ends on a page
// boundary of the file (the last ends at the file's end). On file systems
// where that is faster (reserve_pays) it first reserves the file's space.
// The build links it statically where it can (bench/CMakeLists.txt), so
// that starting it loads no library. The figures behind the piece size, the
// buffer and the list of file systems are in docs/performance.md.
// Usage: write_floor [period_seconds]
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform_memory.hpp"
#include "settings.hpp"
#include "wave_file.hpp"

namespace {

// Whole pages for any page size up to 64 KiB. Of pieces of 64 KiB to 4 MiB,
// 512 KiB was the fastest at 100 s and 1000 s on ext4 and XFS (4 to 14 %
// faster than 256 KiB) and as fast as any on btrfs and tmpfs.
constexpr size_t PIECE_BYTES = size_t{512} << 10;

// The buffer is asked for as one huge page, as the program's ring is: in 4
// KiB pages, touching 512 KiB made the default run take 1.11 to 1.23 times
// as long as the 256 KiB writer's; in one huge page, 1.03 to 1.04, as 256
// KiB did.
constexpr size_t BUFFER_BYTES = size_t{2} << 20;
static_assert(PIECE_BYTES <= BUFFER_BYTES);

#if defined(__linux__)
// The file systems, by statfs's f_type, where reserving the file's space
// before the first write (fallocate, keeping the size) pays. Reserving
// against not, 256 KiB writes, each writer overwriting its own file, whole
// process run in turn in pairs, medians of three sets (default run, 100 s,
// 1000 s):
//   ext4 (0xEF53, shared with ext2 and ext3)    0.78  0.73  0.46
//   XFS (0x58465342)                            0.97  0.42  0.37 to 1.09
//   btrfs (0x9123683E)                          1.02  1.00  1.00
//   tmpfs (0x01021994)                          1.06  1.14  1.11
// Where it pays, it is because these file systems write back a file that
// was truncated as soon as it is closed, unless its blocks were allocated
// before its pages were written; XFS at 1000 s gains only when that
// write-back cannot keep up with the runs.
constexpr long RESERVE_PAYS[] = {0xEF53, 0x58465342};

bool reserve_pays(int fd) {
  struct statfs about {};
  if (fstatfs(fd, &about) != 0) {
    return false;
  }
  const auto type = static_cast<long>(about.f_type);
  return std::find(std::begin(RESERVE_PAYS), std::end(RESERVE_PAYS), type) !=
         std::end(RESERVE_PAYS);
}
#endif

void fill(int16_t* samples, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    samples[i] = static_cast<int16_t>(i * 7);
  }
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t period = argc > 1 ? parse_whole_number(argv[1]) : DEFAULT_PERIOD_SECONDS;
  if (!period_is_accepted(period)) {
    std::fprintf(stderr, "write_floor: period out of range\n");
    return 2;
  }
  const int64_t sample_count = run_counts(period).samples;
  auto left = static_cast<uint64_t>(WAVE_HEADER_SIZE + 2 * sample_count);
  auto* const piece = static_cast<int16_t*>(platform_allocate(BUFFER_BYTES));
  if (piece == nullptr) {
    std::fprintf(stderr, "write_floor: no memory\n");
    return 1;
  }
  // The first piece begins with the header; the buffer then gets samples
  // in its place for the pieces after it.
  const WaveHeader header = build_wave_header(sample_count);
  constexpr size_t HEADER_SAMPLES = WAVE_HEADER_SIZE / sizeof(int16_t);
  std::memcpy(piece, header.data(), header.size());
  fill(piece, HEADER_SAMPLES, PIECE_BYTES / sizeof(int16_t));
  const int fd = open(OUTPUT_FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::perror("write_floor: sirene.wav");
    return 1;
  }
#if defined(__linux__)
  // Where the reservation fails, the writes still say whether the space is
  // there.
  if (reserve_pays(fd)) {
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(left));
  }
#endif
  for (bool first = true; left > 0; first = false) {
    const auto size = static_cast<size_t>(std::min<uint64_t>(left, PIECE_BYTES));
    if (!write_all(fd, piece, size)) {
      std::perror("write_floor: sirene.wav");
      close(fd);
      return 1;
    }
    left -= size;
    if (first) {
      fill(piece, 0, HEADER_SAMPLES);
    }
  }
  if (close(fd) != 0) {
    std::perror("write_floor: sirene.wav");
    return 1;
  }
  return 0;
}
