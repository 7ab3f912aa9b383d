#pragma once
// A RIFF/WAVE writer of 16-bit signed little-endian PCM.
//
// One or two channels get the plain 16-byte format chunk (a 44-byte header); three or more get
// the extensible chunk (format tag 0xFFFE, PCM sub-format, the lowest n channel-mask bits set),
// a 68-byte header. The RIFF and data sizes read 0 until finalize() fills them in. Samples go
// through an 8 KiB buffer that lives inside the writer, so writing a sample never allocates.
//
// Not thread-safe: the recorder guards each writer with its own lock.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/result.h"

namespace tavrix {

class WavWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates (or truncates) the file and writes the header.
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                   std::uint16_t channels, std::uint32_t sample_rate);

  // A writer dropped without finalize() finalises itself and ignores any error.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one sample. False when it was lost (the file could not take the buffer, or the data
  // would outgrow the 32-bit sizes); only samples that reached the file are counted.
  bool write_sample(std::int16_t sample);

  // Writes the sizes, flushes and closes. Fails with the writer's text when the file cannot be
  // completed, or when the samples do not fill whole frames (the sizes are written either way).
  // Later calls do nothing.
  Result<void> finalize();

  std::uint64_t data_bytes() const { return data_bytes_; }
  std::size_t header_size() const { return header_size_; }

 private:
  WavWriter(std::FILE* file, std::uint16_t channels, std::size_t header_size);
  int flush_buffer();  // 0, or the errno of a write that lost buffered samples

  std::FILE* file_;
  std::uint16_t channels_;
  std::size_t header_size_;
  std::uint64_t data_bytes_ = 0;  // bytes written, buffered ones included
  std::size_t buffered_ = 0;
  bool finalized_ = false;
  std::array<unsigned char, kBufferSize> buffer_{};
};

}  // namespace tavrix
