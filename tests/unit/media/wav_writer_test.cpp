/*
 * Checks WavWriter's output byte for byte, and the conversions done by audio::sample_to_i16.
 * WavWriter::create writes a header whose two size fields are zero. write_sample appends 16-bit
 * little-endian samples, and finalize fills in the sizes, even when it reports a partial frame.
 * Dropping a writer finalises it, and a second finalize does nothing. Each file goes to a
 * testing::TempFolder and is read back whole with bytes_of.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "media/audio/sample_convert.h"
#include "media/wav_writer.h"
#include "unit/media/temp_folder.h"

namespace tavrix {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<unsigned char> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WavWriter, HeadersByteForByte) {
  testing::TempFolder folder;
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::vector<std::int16_t> samples;
    std::vector<unsigned char> expected;
  };
  // In each expected file the RIFF size is the file length less 8, the data size is two bytes per
  // sample, and the byte rate is rate × channels × 2. One channel with two samples gives a 48-byte
  // file, RIFF size 40 and data size 4. Four channels use the longer 40-byte format chunk, so the
  // header is 68 bytes, the file 76 bytes and the RIFF size 68, with byte rate 48000 × 4 × 2 =
  // 384000.
  const std::vector<Case> cases = {
      {1, 48000, {1, -2},
       {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0, 2, 0, 16, 0,
        'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 0xFE, 0xFF}},
      {2, 44100, {0x1234, -1},
       {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0,
        'd', 'a', 't', 'a', 4, 0, 0, 0, 0x34, 0x12, 0xFF, 0xFF}},
      {4, 48000, {1, 2, 3, 4},
       {'R', 'I', 'F', 'F', 68, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0,
        0xFE, 0xFF, 4, 0, 0x80, 0xBB, 0, 0, 0x00, 0xDC, 0x05, 0, 8, 0, 16, 0,
        22, 0, 16, 0, 0x0F, 0, 0, 0,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}},
  };
  for (const auto& c : cases) {
    // Each channel count gets its own file, so no case overwrites another's.
    const auto path = folder.path() / ("h" + std::to_string(c.channels) + ".wav");
    auto writer = WavWriter::create(path, c.channels, c.rate);
    ASSERT_TRUE(writer.ok()) << writer.error();
    // Before finalisation both sizes read 0.
    auto unfinished = bytes_of(path);
    // create has already written the whole header and nothing else, so the file length equals
    // header_size.
    ASSERT_EQ(unfinished.size(), (*writer)->header_size());
    // Offset 4 holds the RIFF size, and the last four header bytes hold the data size.
    EXPECT_EQ(unfinished[4], 0);
    EXPECT_EQ(unfinished[unfinished.size() - 4], 0);
    // Samples are interleaved as given, so {0x1234, -1} on two channels is one stereo frame.
    for (auto s : c.samples) ASSERT_TRUE((*writer)->write_sample(s));
    ASSERT_TRUE((*writer)->finalize().ok());
    EXPECT_EQ(bytes_of(path), c.expected) << c.channels << " channels";
  }
}

TEST(WavWriter, SamplesCrossTheBufferAndTheEmptyFileIsAHeader) {
  testing::TempFolder folder;
  const auto path = folder.path() / "long.wav";
  auto writer = WavWriter::create(path, 1, 8000);
  ASSERT_TRUE(writer.ok());
  const int n = 10000;  // more than one 8 KiB buffer
  // Sample i is written with value i, so the value also marks its position.
  for (int i = 0; i < n; ++i) ASSERT_TRUE((*writer)->write_sample(static_cast<std::int16_t>(i)));
  ASSERT_TRUE((*writer)->finalize().ok());
  EXPECT_TRUE((*writer)->finalize().ok()) << "a second finalisation does nothing";
  const auto bytes = bytes_of(path);
  // One channel: 44 header bytes, then two bytes per sample.
  ASSERT_EQ(bytes.size(), 44u + 2 * n);
  // The last sample, 9999, is stored low byte first, with the high byte right after it.
  EXPECT_EQ(bytes[44 + 2 * 9999], static_cast<unsigned char>(9999 & 0xFF));
  EXPECT_EQ(bytes[45 + 2 * 9999], static_cast<unsigned char>(9999 >> 8));

  const auto empty = folder.path() / "empty.wav";
  { auto w = WavWriter::create(empty, 2, 48000); }  // dropped: finalises itself
  const auto e = bytes_of(empty);
  ASSERT_EQ(e.size(), 44u);
  // The bare header with its sizes filled in: RIFF size 44 − 8 = 36, and data size 0 at offset 40.
  EXPECT_EQ(e[4], 36);
  EXPECT_EQ(e[40], 0);
}

TEST(WavWriter, PartialFrameFailsFinalisationButSizesAreWritten) {
  testing::TempFolder folder;
  const auto path = folder.path() / "odd.wav";
  auto writer = WavWriter::create(path, 2, 48000);
  ASSERT_TRUE(writer.ok());
  // Three samples on two channels leave half a frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->write_sample(7));
  auto done = (*writer)->finalize();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "The number of samples written is not a multiple of the number of channels.");
  const auto bytes = bytes_of(path);
  // The 6 data bytes still count: 44 + 6 = 50 bytes, RIFF size 42, data size 6.
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(bytes[4], 42);
  EXPECT_EQ(bytes[40], 6);
}

TEST(WavWriter, CreateFailsWithTheSystemText) {
  testing::TempFolder folder;
  // The folder "missing" does not exist, so opening fails with ENOENT, reported as the system
  // message followed by "(os error N)".
  auto writer = WavWriter::create(folder.path() / "missing" / "x.wav", 1, 48000);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), "No such file or directory (os error 2)");
}

// Signed integers keep their top 16 bits: i8 1 becomes 1 << 8 = 256, i32 65535 becomes 0 because
// its upper half is zero, and i64 1 << 48 becomes 1.
TEST(SampleToI16, ConversionTable) {
  using audio::sample_to_i16;
  // NaN converts to 0 for both float widths.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::int16_t got;
    std::int16_t want;
  };
  // Unsigned values are recentred on their midpoint, so u8 128 becomes 0 and u8 255 becomes (255
  // << 8) − 32768 = 32512. Floats are clamped to [-1, 1], scaled by 32767 and truncated, so 0.5
  // gives 16383 and -2.0 gives -32767, never -32768.
  const Case cases[] = {
      {"i8 -128", sample_to_i16<std::int8_t>(-128), -32768},
      {"i8 1", sample_to_i16<std::int8_t>(1), 256},
      {"i16 -5", sample_to_i16<std::int16_t>(-5), -5},
      {"i32 -1", sample_to_i16<std::int32_t>(-1), -1},
      {"i32 65535", sample_to_i16<std::int32_t>(65535), 0},
      {"i32 max", sample_to_i16<std::int32_t>(std::numeric_limits<std::int32_t>::max()), 32767},
      {"i64 min", sample_to_i16<std::int64_t>(std::numeric_limits<std::int64_t>::min()), -32768},
      {"i64 1<<48", sample_to_i16<std::int64_t>(std::int64_t{1} << 48), 1},
      {"u8 0", sample_to_i16<std::uint8_t>(0), -32768},
      {"u8 128", sample_to_i16<std::uint8_t>(128), 0},
      {"u8 255", sample_to_i16<std::uint8_t>(255), 32512},
      {"u16 32768", sample_to_i16<std::uint16_t>(32768), 0},
      {"u16 0", sample_to_i16<std::uint16_t>(0), -32768},
      {"u32 max", sample_to_i16<std::uint32_t>(0xFFFFFFFFu), 32767},
      {"u32 1<<31", sample_to_i16<std::uint32_t>(0x80000000u), 0},
      {"u64 0", sample_to_i16<std::uint64_t>(0), -32768},
      {"u64 1<<63", sample_to_i16<std::uint64_t>(std::uint64_t{1} << 63), 0},
      {"f32 1.0", sample_to_i16<float>(1.0f), 32767},
      {"f32 -1.0", sample_to_i16<float>(-1.0f), -32767},
      {"f32 1.5", sample_to_i16<float>(1.5f), 32767},
      {"f32 -2.0", sample_to_i16<float>(-2.0f), -32767},
      {"f32 0.5", sample_to_i16<float>(0.5f), 16383},
      {"f32 -0.5", sample_to_i16<float>(-0.5f), -16383},
      {"f32 NaN", sample_to_i16<float>(std::numeric_limits<float>::quiet_NaN()), 0},
      {"f64 0.5", sample_to_i16<double>(0.5), 16383},
      {"f64 -1.5", sample_to_i16<double>(-1.5), -32767},
      {"f64 NaN", sample_to_i16<double>(nan), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace tavrix
