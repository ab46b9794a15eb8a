// The wave file writer: header bytes, file contents, and failures forced for
// real on this system.
#include "wave_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "wave_file_detail.hpp"

namespace {

namespace fs = std::filesystem;
using siren_test::read_file;
using siren_test::ScratchDir;
using siren_test::write_file;

std::vector<uint8_t> header_bytes(int32_t sample_count) {
  const WaveHeader header = build_wave_header(sample_count);
  return {header.begin(), header.end()};
}

uint32_t le32_at(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

TEST(WaveHeader, HasTheGoldenBytes) {
  // "RIFF" size "WAVE" "fmt " 16 PCM mono 44100 88200 2 16 "data" size
  const std::vector<uint8_t> empty = {
      0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
      0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
      0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(header_bytes(0), empty);

  // 882,000 samples: RIFF size 1,764,036 = 0x001AEAC4, data 1,764,000 = 0x001AEAA0.
  const std::vector<uint8_t> default_run = {
      0x52, 0x49, 0x46, 0x46, 0xC4, 0xEA, 0x1A, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
      0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x88, 0x58,
      0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0xA0, 0xEA, 0x1A, 0x00};
  EXPECT_EQ(header_bytes(882000), default_run);
}

TEST(WaveHeader, SizesHoldUpToTheLargestCounts) {
  struct Case {
    int32_t sample_count;
    uint32_t riff_size;
    uint32_t data_size;
  };
  const Case cases[] = {
      {1, 38, 2},
      {441000, 882036, 882000},
      // The longest accepted run, 4869 s: past 2^31 but within 32 unsigned bits.
      {2147229000, 4294458036u, 4294458000u},
      {MAX_WAVE_SAMPLE_COUNT, 4294967294u, 4294967258u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample_count << " samples");
    const std::vector<uint8_t> header = header_bytes(c.sample_count);
    EXPECT_EQ(le32_at(header, 4), c.riff_size);
    EXPECT_EQ(le32_at(header, 40), c.data_size);
  }
}

TEST(SaveWaveFile, WritesHeaderThenSamplesLittleEndianAndTruncates) {
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  write_file(path, std::vector<uint8_t>(10000, 0xEE));  // longer than the new file
  const std::vector<int16_t> samples = {0, 1, -1, 32000, -32000, 0x1234};
  WaveFileError error{};
  ASSERT_EQ(detail::save_wave_file(path.c_str(), samples.data(), 6, &error), 1);
  const std::vector<uint8_t> sample_bytes = {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF,
                                             0x00, 0x7D, 0x00, 0x83, 0x34, 0x12};
  const std::vector<uint8_t> written = read_file(path);
  ASSERT_EQ(written.size(), 44u + sample_bytes.size());
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 44), header_bytes(6));
  EXPECT_EQ(std::vector<uint8_t>(written.begin() + 44, written.end()), sample_bytes);

  ASSERT_EQ(detail::save_wave_file(path.c_str(), nullptr, 0, &error), 1);
  EXPECT_EQ(read_file(path), header_bytes(0));
}

TEST(SaveWaveFile, ReportsTheFailingStepAndTheSystemError) {
  ScratchDir dir;
  fs::create_directory(dir / "a_directory");
  const std::vector<int16_t> samples(1000, 7);
  struct Case {
    std::string path;
    const char* action;
    int system_error;
  };
  const Case cases[] = {
      {(dir / "missing" / "out.wav").string(), "create", ENOENT},
      {(dir / "a_directory").string(), "create", EISDIR},
      {"/dev/full", "write", ENOSPC},
  };
  const bool has_full_device = fs::exists("/dev/full");
  for (const Case& c : cases) {
    if (c.path == "/dev/full" && !has_full_device) {
      continue;
    }
    SCOPED_TRACE(c.path);
    WaveFileError error{};
    EXPECT_EQ(detail::save_wave_file(c.path.c_str(), samples.data(), 1000, &error), 0);
    EXPECT_STREQ(error.action, c.action);
    EXPECT_EQ(error.system_error, c.system_error);
  }
  EXPECT_TRUE(fs::is_directory(dir / "a_directory"));
  if (!has_full_device) {
    GTEST_SKIP() << "no /dev/full on this system: the full disk was left out";
  }
  // A device is never removed, only written to.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(SaveWaveFile, RemovesAPartlyWrittenFile) {
  // Limits that leave room for the header but not the samples, and not
  // even for the whole header.
  for (const uint64_t limit : {uint64_t{4096}, uint64_t{20}}) {
    SCOPED_TRACE(testing::Message() << "file size limit " << limit);
    ScratchDir dir;
    const fs::path path = dir / "out.wav";
    const std::vector<int16_t> samples(100000, 7);
    WaveFileError error{};
    int saved = 0;
    {
      const siren_test::FileSizeLimit file_size_limit(limit);
      saved = detail::save_wave_file(path.c_str(), samples.data(), 100000, &error);
    }
    EXPECT_EQ(saved, 0);
    EXPECT_STREQ(error.action, "write");
    EXPECT_EQ(error.system_error, EFBIG);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(WaveWriter, AppendsPiecesAsOneFile) {
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  std::vector<int16_t> samples(70000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(i * 7919);
  }
  WaveWriter writer;
  WaveFileError error{};
  ASSERT_EQ(writer.open(path.c_str(), 70000, &error), 1);
  int64_t done = 0;
  for (const int64_t piece : {1, 0, 999, 40000, 29000}) {
    ASSERT_EQ(writer.append(samples.data() + done, piece, &error), 1);
    done += piece;
  }
  ASSERT_EQ(writer.finish(&error), 1);
  EXPECT_TRUE(read_file(path) == siren_test::expected_file_bytes(samples));
}

TEST(WaveWriter, WritesTheHeaderOfAFileLastAndWholePagesBeforeIt) {
  // Until finish, the 44 bytes where the header goes are zero, so that a
  // file cut off on the way is not taken for a sound, and the file ends on
  // a page: what does not fill one waits. Finish writes the rest, then the
  // header there, and the samples stay after it.
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<int16_t> samples(10000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(i * 31 + 1);
  }
  const std::vector<uint8_t> complete = siren_test::expected_file_bytes(samples);
  WaveWriter writer;
  WaveFileError error{};
  ASSERT_EQ(writer.open(path.c_str(), 10000, &error), 1);
  EXPECT_EQ(fs::file_size(path), 0u) << "the placeholder waits for a page of samples";
  size_t done = 0;
  for (const size_t piece : {size_t{4}, size_t{2100}, size_t{3}, size_t{5000}, size_t{2893}}) {
    SCOPED_TRACE(testing::Message() << done + piece << " samples appended");
    ASSERT_EQ(writer.append(samples.data() + done, static_cast<int64_t>(piece), &error), 1);
    done += piece;
    const std::vector<uint8_t> unfinished = read_file(path);
    const size_t whole_pages =
        (44 + 2 * done) / std::min<size_t>(page, 4096) * std::min<size_t>(page, 4096);
    ASSERT_EQ(unfinished.size(), whole_pages);
    if (!unfinished.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(unfinished.begin(), unfinished.begin() + 44),
                std::vector<uint8_t>(44, 0));
      EXPECT_TRUE(std::equal(unfinished.begin() + 44, unfinished.end(), complete.begin() + 44));
    }
  }
  ASSERT_EQ(writer.finish(&error), 1);
  EXPECT_EQ(read_file(path), complete);
}

TEST(WaveWriter, WritesTheHeaderFirstWhereNothingCanBeWrittenAtAPlace) {
  // A pipe takes the bytes in order only.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string path = "/dev/fd/" + std::to_string(ends[1]);
  const std::vector<int16_t> samples = {5, -6, 7};
  WaveWriter writer;
  WaveFileError error{};
  ASSERT_EQ(writer.open(path.c_str(), 3, &error), 1);
  std::vector<uint8_t> received(44);
  ASSERT_EQ(read(ends[0], received.data(), 44), 44);
  EXPECT_EQ(received, header_bytes(3));
  ASSERT_EQ(writer.append(samples.data(), 3, &error), 1);
  ASSERT_EQ(writer.finish(&error), 1);
  close(ends[1]);
  std::vector<uint8_t> rest(64);
  const ssize_t n = read(ends[0], rest.data(), rest.size());
  close(ends[0]);
  ASSERT_EQ(n, 6);
  rest.resize(6);
  const std::vector<uint8_t> complete = siren_test::expected_file_bytes(samples);
  EXPECT_EQ(rest, std::vector<uint8_t>(complete.begin() + 44, complete.end()));
}

TEST(WaveWriter, RefusesSamplesThatDoNotMatchTheHeader) {
  // The header announces the count given to open: appending more, or
  // finishing with fewer, is an error that takes the file back; a count
  // the header cannot hold touches no file.
  struct Case {
    const char* name;
    int64_t announced;
    std::vector<int64_t> pieces;
    bool finished;               // whether finish is called after the pieces
    const char* failing_action;  // null: the file is complete
  };
  const Case cases[] = {
      {"all announced, in two pieces", 10, {4, 6}, true, nullptr},
      {"one more than announced", 10, {4, 7}, true, "write"},
      {"a negative piece", 10, {4, -1}, true, "write"},
      {"finished one short", 10, {4, 5}, true, "write"},
      {"finished with none of them", 10, {}, true, "write"},
      {"none announced, one appended", 0, {1}, true, "write"},
      {"a negative count", -1, {}, false, "create"},
      {"more than the header can hold", MAX_WAVE_SAMPLE_COUNT + 1, {}, false, "create"},
  };
  const std::vector<int16_t> samples(16, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "out.wav";
    write_file(path, {'o', 'l', 'd'});
    WaveWriter writer;
    WaveFileError error{};
    bool ok = writer.open(path.c_str(), c.announced, &error) == 1;
    for (const int64_t piece : c.pieces) {
      ok = ok && writer.append(samples.data(), piece, &error) == 1;
    }
    ok = ok && (!c.finished || writer.finish(&error) == 1);
    if (c.failing_action == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(read_file(path).size(), 44u + 2u * static_cast<size_t>(c.announced));
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_STREQ(error.action, c.failing_action);
    EXPECT_EQ(error.system_error, SAMPLE_COUNT_ERROR);
    if (std::string(c.failing_action) == "create") {
      EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(WaveWriter, LeavesNothingBehindWhenNotFinished) {
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  write_file(path, {'o', 'l', 'd'});
  const std::vector<int16_t> samples(1000, 3);
  {
    WaveWriter writer;
    WaveFileError error{};
    ASSERT_EQ(writer.open(path.c_str(), 2000, &error), 1);
    ASSERT_EQ(writer.append(samples.data(), 1000, &error), 1);
    EXPECT_TRUE(fs::exists(path));
  }  // abandoned half way, as when the synthesis could not go on
  EXPECT_FALSE(fs::exists(path));
}

TEST(WaveWriter, RemovesOnlyItsOwnFile) {
  // The partly written file is moved away and another put under its name
  // before the writer gives up: the other file stays.
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  const std::vector<int16_t> samples(1000, 3);
  {
    WaveWriter writer;
    WaveFileError error{};
    ASSERT_EQ(writer.open(path.c_str(), 2000, &error), 1);
    ASSERT_EQ(writer.append(samples.data(), 1000, &error), 1);
    fs::rename(path, dir / "moved.wav");
    write_file(path, {'n', 'e', 'w'});
  }
  EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
  // The moved file, which cannot be found by name any more, is emptied.
  EXPECT_EQ(fs::file_size(dir / "moved.wav"), 0u);
}

TEST(WaveWriter, ClaimsItsFileAgainstASecondWriter) {
  // Two writers of one file, even in one process: the second is refused
  // before it changes anything, whichever name leads it there, and the file
  // is free again once the first has finished.
  ScratchDir dir;
  const fs::path path = dir / "out.wav";
  fs::create_symlink("out.wav", dir / "link.wav");
  fs::create_symlink("link.wav", dir / "link_to_link.wav");
  const std::vector<int16_t> samples(1000, 3);
  WaveWriter first;
  WaveFileError error{};
  ASSERT_EQ(first.open(path.c_str(), 1000, &error), 1);
  ASSERT_EQ(first.append(samples.data(), 500, &error), 1);
  for (const char* name : {"out.wav", "link.wav", "link_to_link.wav"}) {
    SCOPED_TRACE(name);
    WaveWriter second;
    WaveFileError second_error{};
    EXPECT_EQ(second.open((dir / name).c_str(), 10, &second_error), 0);
    EXPECT_STREQ(second_error.action, "create");
    EXPECT_EQ(second_error.system_error, FILE_CLAIMED_ERROR);
  }
  ASSERT_EQ(first.append(samples.data() + 500, 500, &error), 1);
  ASSERT_EQ(first.finish(&error), 1);
  EXPECT_TRUE(read_file(path) == siren_test::expected_file_bytes(samples));
  EXPECT_EQ(detail::save_wave_file((dir / "link_to_link.wav").c_str(), samples.data(), 10, &error),
            1);
  EXPECT_EQ(fs::file_size(path), 64u);
}

TEST(WaveWriter, ThroughALinkRemovesTheFileItPointsToAndKeepsTheLink) {
  // A write that fails through a symbolic link: the regular file it leads
  // to, truncated and partly written, is removed; the link stays, dangling.
  // A link to a device keeps both.
  ScratchDir dir;
  const fs::path target = dir / "target.wav";
  write_file(target, std::vector<uint8_t>(5000, 0x11));
  fs::create_symlink("target.wav", dir / "link.wav");  // relative, as users make them
  const std::vector<int16_t> samples(100000, 7);
  WaveFileError error{};
  int saved = 0;
  {
    const siren_test::FileSizeLimit limit(4096);
    saved = detail::save_wave_file((dir / "link.wav").c_str(), samples.data(), 100000, &error);
  }
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(error.system_error, EFBIG);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));

  // Through a dangling link, the file it names is created, and removed
  // again when the write fails.
  fs::create_symlink("new.wav", dir / "dangling.wav");
  {
    const siren_test::FileSizeLimit limit(4096);
    saved = detail::save_wave_file((dir / "dangling.wav").c_str(), samples.data(), 100000, &error);
  }
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(fs::exists(dir / "new.wav"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.wav"));
  EXPECT_EQ(detail::save_wave_file((dir / "dangling.wav").c_str(), samples.data(), 10, &error), 1);
  EXPECT_EQ(fs::file_size(dir / "new.wav"), 64u);

  // Through a chain of links, likewise.
  write_file(target, std::vector<uint8_t>(5000, 0x11));
  fs::create_symlink("link.wav", dir / "link_to_link.wav");
  {
    const siren_test::FileSizeLimit limit(4096);
    saved =
        detail::save_wave_file((dir / "link_to_link.wav").c_str(), samples.data(), 100000, &error);
  }
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  EXPECT_TRUE(fs::is_symlink(dir / "link_to_link.wav"));

  if (!fs::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full on this system: the link to a full disk was left out";
  }
  fs::create_symlink("/dev/full", dir / "full.wav");
  EXPECT_EQ(detail::save_wave_file((dir / "full.wav").c_str(), samples.data(), 100000, &error), 0);
  EXPECT_EQ(error.system_error, ENOSPC);
  EXPECT_TRUE(fs::is_symlink(dir / "full.wav"));
  EXPECT_TRUE(fs::exists("/dev/full"));
}

}  // namespace
