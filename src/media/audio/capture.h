#pragma once
// The audio capture interface: hosts, devices and input streams. Everything above it (device
// lists, the recorder, the call's microphone) talks only to these classes, so the real backend
// (PulseAudio, pulse_host.h) and the scriptable fake of the unit tests are interchangeable.
//
// Threading and teardown:
// - Host and Device calls are blocking and may be made from any thread; they keep no shared state.
// - A Stream's data and error callbacks run on the backend's own thread for that stream, never on
//   the caller's. They must not block for long and must not touch UI objects.
// - Destroying a Stream stops capture and returns only when no callback runs any more and none
//   will: whatever the callbacks hold may be released right after the Stream is gone.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace tavrix::audio {

// The ten sample types a stream can deliver.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

std::size_t sample_size(SampleFormat format);
const char* sample_format_name(SampleFormat format);  // "i16", "f32", ...

template <class T>
constexpr bool is_sample_type_v =
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, float> || std::is_same_v<T, double>;

template <class T>
  requires is_sample_type_v<T>
constexpr SampleFormat sample_format_of() {
  if constexpr (std::is_same_v<T, std::int8_t>) return SampleFormat::I8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return SampleFormat::I16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleFormat::I32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return SampleFormat::I64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return SampleFormat::U8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return SampleFormat::U16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return SampleFormat::U32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return SampleFormat::U64;
  else if constexpr (std::is_same_v<T, float>) return SampleFormat::F32;
  else return SampleFormat::F64;
}

// A device's default capture format.
struct SupportedFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::I16;
};

// What a stream is opened with. The buffer size is always the backend's default (10 ms
// fragments on PulseAudio); there is deliberately no way to ask for another.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// One delivered block of interleaved samples of the stream's format. The memory belongs to the
// backend and is valid only during the callback.
class InputBuffer {
 public:
  InputBuffer(const void* data, std::size_t samples, SampleFormat format)
      : data_(data), samples_(samples), format_(format) {}

  SampleFormat format() const { return format_; }
  std::size_t samples() const { return samples_; }

  // The samples as T; empty when T is not the buffer's type.
  template <class T>
    requires is_sample_type_v<T>
  std::span<const T> as() const {
    if (sample_format_of<T>() != format_) return {};
    return {static_cast<const T*>(data_), samples_};
  }

 private:
  const void* data_;
  std::size_t samples_;
  SampleFormat format_;
};

// Calls f(std::span<const T>) with the buffer's samples in their own type.
template <class F>
decltype(auto) visit_samples(const InputBuffer& buffer, F&& f) {
  switch (buffer.format()) {
    case SampleFormat::I8: return f(buffer.as<std::int8_t>());
    case SampleFormat::I16: return f(buffer.as<std::int16_t>());
    case SampleFormat::I32: return f(buffer.as<std::int32_t>());
    case SampleFormat::I64: return f(buffer.as<std::int64_t>());
    case SampleFormat::U8: return f(buffer.as<std::uint8_t>());
    case SampleFormat::U16: return f(buffer.as<std::uint16_t>());
    case SampleFormat::U32: return f(buffer.as<std::uint32_t>());
    case SampleFormat::U64: return f(buffer.as<std::uint64_t>());
    case SampleFormat::F32: return f(buffer.as<float>());
    case SampleFormat::F64: break;
  }
  return f(buffer.as<double>());
}

// Both run on the stream's backend thread.
using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const std::string& description)>;

class Stream {
 public:
  virtual ~Stream() = default;  // stops capture and joins; see the header comment
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts delivering data. A built stream delivers nothing before this.
  virtual Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // The display name; an error when the backend has none readable.
  virtual Result<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  virtual Result<SupportedFormat> default_input_format() const = 0;

  // Opens a capture stream, not yet playing. The callbacks are moved into the stream and
  // released with it.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             SampleFormat format,
                                                             DataCallback on_data,
                                                             ErrorCallback on_error) const = 0;
};

using DevicePtr = std::unique_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;

  // The system's default capture device, or none.
  virtual DevicePtr default_input_device() = 0;
  // The system's default playback device, or none.
  virtual DevicePtr default_output_device() = 0;
  // Every active device, capture and playback, in the server's order; or the backend's error.
  virtual Result<std::vector<DevicePtr>> devices() = 0;
};

}  // namespace tavrix::audio
