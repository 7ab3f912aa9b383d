#pragma once
// The native audio source of a call: our own code hands it 16-bit PCM frames, and it passes each
// frame straight to the WebRTC send streams of the tracks built on it (no queue, no resampling,
// no audio processing).
//
// Threading: `capture_frame` may be called from any thread, but from one caller at a time (the
// frame pump); frames reach the sinks on the caller's thread. WebRTC adds and removes sinks on its
// worker thread; a frame in delivery holds the sink list's lock, so a sink is never called after
// its removal returned.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace tavrix::livekit {

struct AudioSourceOptions {
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
};

// One 10 ms frame of interleaved signed 16-bit samples.
struct AudioFrame {
  std::span<const std::int16_t> data;
  std::uint32_t sample_rate = 0;
  std::uint32_t num_channels = 0;
  std::uint32_t samples_per_channel = 0;
};

class NativeAudioSource {
 public:
  // This source has no queue: every frame goes into the call the moment it is captured.
  // `queue_size_ms` is the size of a queue in front of the sinks; only 0 is supported.
  NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate,
                    std::uint32_t num_channels, std::uint32_t queue_size_ms);

  // Refuses frames whose rate or channel count differ from the source's, whose sample count is
  // not a multiple of the channel count or does not match samples_per_channel, or that do not
  // hold exactly 10 ms; the text says which.
  Result<void> capture_frame(const AudioFrame& frame) const;

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t num_channels() const { return num_channels_; }
  const AudioSourceOptions& options() const { return options_; }

  class Rtc;  // the WebRTC-facing object that tracks are built on
  Rtc* rtc() const { return rtc_; }

  ~NativeAudioSource();
  NativeAudioSource(const NativeAudioSource&) = delete;
  NativeAudioSource& operator=(const NativeAudioSource&) = delete;

 private:
  AudioSourceOptions options_;
  std::uint32_t sample_rate_;
  std::uint32_t num_channels_;
  Rtc* rtc_;  // one reference held; WebRTC objects are reference counted by themselves
};

}  // namespace tavrix::livekit
