// The wave file writer: header built byte by byte, then written with the
// samples through the platform's file operations.
#include "wave_file.hpp"

#include <algorithm>
#include <bit>
#include <cassert>

#include "wave_file_detail.hpp"

// The samples go to the file straight from memory, which is the file's
// little-endian order only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "samples are written from memory as little-endian");

namespace {

void put_tag(WaveHeader& header, int offset, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(tag[i]);
  }
}

void put_le16(WaveHeader& header, int offset, uint16_t value) {
  header[static_cast<size_t>(offset)] = static_cast<uint8_t>(value & 0xFFu);
  header[static_cast<size_t>(offset + 1)] = static_cast<uint8_t>(value >> 8);
}

void put_le32(WaveHeader& header, int offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    header[static_cast<size_t>(offset + i)] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
  }
}

// Bytes of sample data. The count is at most MAX_WAVE_SAMPLE_COUNT, so the
// doubled value fits 32 unsigned bits.
uint32_t data_size(int64_t sample_count) {
  return static_cast<uint32_t>(wave_file_bytes(sample_count) - WAVE_HEADER_SIZE);
}

}  // namespace

WaveHeader build_wave_header(int64_t sample_count) {
  assert(sample_count >= 0 && sample_count <= MAX_WAVE_SAMPLE_COUNT);
  WaveHeader header{};
  put_tag(header, 0, "RIFF");
  // +36 = "WAVE" (4) + fmt chunk (8 + 16) + data chunk header (8).
  put_le32(header, 4, data_size(sample_count) + 36u);
  put_tag(header, 8, "WAVE");
  put_tag(header, 12, "fmt ");
  put_le32(header, 16, 16);     // format chunk size
  put_le16(header, 20, 1);      // PCM
  put_le16(header, 22, 1);      // channels
  put_le32(header, 24, 44100);  // samples per second
  put_le32(header, 28, 88200);  // bytes per second: 44100 x 2
  put_le16(header, 32, 2);      // bytes per sample frame
  put_le16(header, 34, 16);     // bits per sample
  put_tag(header, 36, "data");
  put_le32(header, 40, data_size(sample_count));
  return header;
}

WaveWriter::~WaveWriter() {
  if (is_open_) {
    take_back();
  }
}

int WaveWriter::open(const char* path, int64_t sample_count, WaveFileError* error) {
  assert(!is_open_);
  if (sample_count < 0 || sample_count > MAX_WAVE_SAMPLE_COUNT) {
    *error = WaveFileError{"create", SAMPLE_COUNT_ERROR};
    return 0;
  }
  if (!platform_create_file(path, &file_, &error->system_error)) {
    error->action = "create";
    return 0;
  }
  is_open_ = true;
  header_last_ = file_.is_regular;
  sample_count_ = sample_count;
  samples_left_ = sample_count;
  page_bytes_ = std::min(platform_write_alignment(file_), MAX_PAGE_BYTES);
  waiting_bytes_ = 0;
  const auto file_bytes = static_cast<uint64_t>(wave_file_bytes(sample_count));
  if (!platform_reserve_file(file_, file_bytes, &error->system_error)) {
    error->action = "write";
    take_back();
    return 0;
  }
  const WaveHeader header = header_last_ ? WaveHeader{} : build_wave_header(sample_count);
  return write_bytes(header.data(), header.size(), error);
}

// Writes what fills the waiting page and every whole page after it, in one
// gathered write, and keeps the rest waiting; with pages of 1 byte, all of
// it at once.
int WaveWriter::write_bytes(const uint8_t* bytes, uint64_t size, WaveFileError* error) {
  const uint32_t waiting = waiting_bytes_;
  if (waiting + size < page_bytes_) {
    std::copy_n(bytes, size, waiting_.data() + waiting);
    waiting_bytes_ = static_cast<uint32_t>(waiting + size);
    return 1;
  }
  // The waiting page filled up, then every whole page that follows.
  const uint32_t filling = waiting > 0 ? page_bytes_ - waiting : 0;
  std::copy_n(bytes, filling, waiting_.data() + waiting);
  bytes += filling;
  size -= filling;
  const uint64_t whole = size / page_bytes_ * page_bytes_;
  const uint32_t page = waiting > 0 ? page_bytes_ : 0;
  if (!platform_write_file_pair(file_, waiting_.data(), page, bytes, whole, &error->system_error)) {
    error->action = "write";
    take_back();
    return 0;
  }
  waiting_bytes_ = static_cast<uint32_t>(size - whole);
  std::copy_n(bytes + whole, waiting_bytes_, waiting_.data());
  return 1;
}

int WaveWriter::append(const int16_t* samples, int64_t count, WaveFileError* error) {
  assert(is_open_);
  // More than the header announces would make a file that lies about its
  // length.
  if (count < 0 || count > samples_left_) {
    *error = WaveFileError{"write", SAMPLE_COUNT_ERROR};
    take_back();
    return 0;
  }
  samples_left_ -= count;
  return write_bytes(reinterpret_cast<const uint8_t*>(samples),
                     static_cast<uint64_t>(count) * sizeof(int16_t), error);
}

int WaveWriter::finish(WaveFileError* error) {
  assert(is_open_);
  if (samples_left_ != 0) {
    *error = WaveFileError{"write", SAMPLE_COUNT_ERROR};
    take_back();
    return 0;
  }
  if (waiting_bytes_ > 0 &&
      !platform_write_file(file_, waiting_.data(), waiting_bytes_, &error->system_error)) {
    error->action = "write";
    take_back();
    return 0;
  }
  waiting_bytes_ = 0;
  if (header_last_) {
    const WaveHeader header = build_wave_header(sample_count_);
    if (!platform_write_file_at(file_, 0, header.data(), header.size(), &error->system_error)) {
      error->action = "write";
      take_back();
      return 0;
    }
  }
  is_open_ = false;
  if (!platform_finish_file(&file_, &error->system_error)) {
    error->action = "close";  // and the file layer has taken it back
    return 0;
  }
  return 1;
}

void WaveWriter::take_back() {
  is_open_ = false;
  platform_take_back_file(&file_);
}

int WaveSink::append(void* context, const int16_t* samples, int64_t count) {
  auto* const sink = static_cast<WaveSink*>(context);
  return sink->writer_.append(samples, count, sink->error_);
}

namespace detail {

int save_wave_file(const char* path, const int16_t* samples, int64_t sample_count,
                   WaveFileError* error) {
  WaveWriter writer;
  return writer.open(path, sample_count, error) && writer.append(samples, sample_count, error) &&
         writer.finish(error);
}

}  // namespace detail
