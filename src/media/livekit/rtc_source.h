/*
 * Adapts NativeAudioSource to WebRTC's audio source interface. It reports itself as a local source
 * that is always live, keeps a list of sinks that is changed under a mutex, and `deliver` hands
 * each frame to every registered sink while holding that same mutex.
 */
#pragma once
// The WebRTC side of NativeAudioSource (internal to this library).
#include <mutex>
#include <vector>

#include "media/livekit/audio_source.h"
#include "media/livekit/rtc_headers.h"

namespace tavrix::livekit {

class NativeAudioSource::Rtc : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  // Copies the three processing switches from the caller's options, but the high-pass filter is
  // always off.
  explicit Rtc(const AudioSourceOptions& options) {
    options_.echo_cancellation = options.echo_cancellation;
    options_.noise_suppression = options.noise_suppression;
    options_.auto_gain_control = options.auto_gain_control;
    options_.highpass_filter = false;
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_; }

  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
  }
  // `std::erase` removes every copy of the pointer, so a sink that was added twice is fully
  // removed.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

  Result<void> deliver(const AudioFrame& frame) {
    std::lock_guard lock(mutex_);
    for (auto* sink : sinks_) {
      // Samples are passed as 16 bits each. The lock is held for the whole loop, so a sink's
      // OnData must not call AddSink or RemoveSink on this source.
      sink->OnData(frame.data.data(), 16, static_cast<int>(frame.sample_rate),
                   frame.num_channels, frame.samples_per_channel, absl::nullopt);
    }
    return ok_result();
  }

 private:
  cricket::AudioOptions options_;
  std::mutex mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
};

}  // namespace tavrix::livekit
