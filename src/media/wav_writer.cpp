/*
 * Writes 16-bit PCM WAV files. create writes a header with zero sizes, write_sample appends
 * little-endian samples through a fixed buffer, and finalize flushes, patches the two size fields
 * in place and closes the file. data_bytes_ counts only bytes that are buffered or reached the
 * file, and writing stops before the file would outgrow what a 32-bit RIFF size can describe.
 */
#include "media/wav_writer.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace tavrix {
namespace {

constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr unsigned char kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

void put_tag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// More than two channels switch to the extensible format with a 40-byte fmt chunk; otherwise the
// chunk is 16 bytes. The header is therefore 44 or 68 bytes, and its last four bytes hold the data
// size, which finalize finds at header_size - 4.
std::vector<unsigned char> header_of(std::uint16_t channels, std::uint32_t sample_rate) {
  const bool extensible = channels > 2;
  std::vector<unsigned char> h;
  put_tag(h, "RIFF");
  put_u32(h, 0);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put_u32(h, extensible ? 40 : 16);
  put_u16(h, extensible ? kFormatExtensible : kFormatPcm);
  put_u16(h, channels);
  put_u32(h, sample_rate);
  // Byte rate and block align: stereo at 48000 Hz gives 192000 bytes per second and 4 bytes per
  // frame.
  put_u32(h, sample_rate * channels * 2u);
  put_u16(h, static_cast<std::uint16_t>(channels * 2u));
  put_u16(h, kBitsPerSample);
  if (extensible) {
    put_u16(h, 22);
    put_u16(h, kBitsPerSample);
    // The channel mask has the low min(channels, 18) bits set, so four channels give 0b1111 = 15.
    const unsigned mask_bits = channels < 18 ? channels : 18;
    put_u32(h, (1u << mask_bits) - 1u);
    h.insert(h.end(), std::begin(kSubtypePcm), std::end(kSubtypePcm));
  }
  put_tag(h, "data");
  put_u32(h, 0);
  return h;
}

Error errno_error(int error) { return make_error(os_error_text(error)); }

bool write_u32_at(std::FILE* file, long offset, std::uint32_t value) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
  return std::fseek(file, offset, SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, file) == 4;
}

}  // namespace

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     std::uint16_t channels,
                                                     std::uint32_t sample_rate) {
  if (channels == 0) return make_error("a WAV file needs at least one channel");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return errno_error(errno);
  // Our own buffer does the batching; the stream's would only copy twice.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const auto header = header_of(channels, sample_rate);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
    const int error = errno;
    std::fclose(file);
    return errno_error(error);
  }
  return std::unique_ptr<WavWriter>(new WavWriter(file, channels, header.size()));
}

WavWriter::WavWriter(std::FILE* file, std::uint16_t channels, std::size_t header_size)
    : file_(file), channels_(channels), header_size_(header_size) {}

WavWriter::~WavWriter() {
  // Dropped unfinished: complete the file as well as possible; nobody is left to tell.
  if (!finalized_) (void)finalize();
}

int WavWriter::flush_buffer() {
  if (buffered_ == 0) return 0;
  errno = 0;
  const std::size_t written = std::fwrite(buffer_.data(), 1, buffered_, file_);
  // Returns 0 or an errno value, and a short write with errno unset reports EIO. If 100 bytes were
  // buffered and 60 written, data_bytes_ drops by 40.
  const int error = written == buffered_ ? 0 : (errno ? errno : EIO);
  // What did not reach the file is lost and no longer counted, so the header stays true.
  data_bytes_ -= buffered_ - written;
  buffered_ = 0;
  return error;
}

bool WavWriter::write_sample(std::int16_t sample) {
  if (finalized_) return false;
  // A sample is refused if it would push the file past 4294967295 bytes, so the sizes finalize
  // writes never wrap.
  if (header_size_ + data_bytes_ + 2 > std::numeric_limits<std::uint32_t>::max()) return false;
  // The buffer is flushed only when the next two bytes would not fit. A failed flush loses the
  // buffered bytes and this sample too.
  if (buffered_ + 2 > buffer_.size() && flush_buffer() != 0) return false;
  const auto v = static_cast<std::uint16_t>(sample);
  buffer_[buffered_++] = static_cast<unsigned char>(v & 0xFF);
  buffer_[buffered_++] = static_cast<unsigned char>(v >> 8);
  data_bytes_ += 2;
  return true;
}

Result<void> WavWriter::finalize() {
  if (finalized_) return ok_result();
  // The writer is marked finalised before any step, so a second call, including the one from the
  // destructor, does nothing and a failure is reported once.
  finalized_ = true;
  std::optional<Error> failure;
  if (const int error = flush_buffer(); error != 0) failure = errno_error(error);
  const auto data_size = static_cast<std::uint32_t>(data_bytes_);
  // The RIFF size counts everything after its own eight bytes: a 44-byte header with 1000 data
  // bytes gives 1036.
  const auto riff_size = static_cast<std::uint32_t>(data_bytes_ + header_size_ - 8);
  if (!write_u32_at(file_, 4, riff_size) ||
      !write_u32_at(file_, static_cast<long>(header_size_ - 4), data_size)) {
    // Only the first failure is kept, and the later steps still run so the file is always closed.
    if (!failure) failure = errno_error(errno);
  }
  if (std::fflush(file_) != 0 && !failure) failure = errno_error(errno);
  if (std::fclose(file_) != 0 && !failure) failure = errno_error(errno);
  file_ = nullptr;
  if (failure) return *failure;
  // Checked after closing, so the file is complete but a partial last frame is still reported; 3
  // samples on 2 channels fail this check.
  if ((data_bytes_ / 2) % channels_ != 0) {
    return make_error("The number of samples written is not a multiple of the number of channels.");
  }
  return ok_result();
}

}  // namespace tavrix
