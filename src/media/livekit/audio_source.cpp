/*
 * Builds the call's native audio source and checks each frame before handing it to the
 * WebRTC-facing object. The constructor creates that object with the source's options and holds
 * one reference to it, which the destructor releases. capture_frame rejects frames that do not fit
 * the source's rate, channel count and 10 ms size, then delivers the rest on the caller's thread.
 */
#include "media/livekit/audio_source.h"

#include "media/livekit/rtc_headers.h"
#include "media/livekit/rtc_source.h"

namespace tavrix::livekit {

NativeAudioSource::NativeAudioSource(AudioSourceOptions options, std::uint32_t sample_rate,
                                     std::uint32_t num_channels, std::uint32_t queue_size_ms)
    : options_(options), sample_rate_(sample_rate), num_channels_(num_channels) {
  // A nonzero queue size stops the process through this check instead of returning an error.
  RTC_CHECK_EQ(queue_size_ms, 0u) << "this source has no queue";
  rtc_ = new rtc::RefCountedObject<Rtc>(options);
  // This is the source's own reference, the one that Release in the destructor gives back.
  rtc_->AddRef();
}

NativeAudioSource::~NativeAudioSource() { rtc_->Release(); }

Result<void> NativeAudioSource::capture_frame(const AudioFrame& frame) const {
  if (frame.sample_rate != sample_rate_) {
    return make_error("frame sample rate " + std::to_string(frame.sample_rate) +
                      " Hz differs from the source's " + std::to_string(sample_rate_) + " Hz");
  }
  if (frame.num_channels != num_channels_) {
    return make_error("frame has " + std::to_string(frame.num_channels) +
                      " channels, the source " + std::to_string(num_channels_));
  }
  // The zero check also keeps the divisions below from dividing by zero.
  if (frame.num_channels == 0 || frame.data.size() % frame.num_channels != 0) {
    return make_error("frame of " + std::to_string(frame.data.size()) +
                      " samples is not a whole number of " + std::to_string(frame.num_channels) +
                      "-channel frames");
  }
  if (frame.data.size() / frame.num_channels != frame.samples_per_channel) {
    return make_error("frame holds " + std::to_string(frame.data.size() / frame.num_channels) +
                      " samples per channel but says " +
                      std::to_string(frame.samples_per_channel));
  }
  // At 48000 Hz this requires 480 samples per channel, which matches the pump's kFrameSamples;
  // integer division means a rate of 44100 requires 441.
  if (frame.samples_per_channel != sample_rate_ / 100) {
    return make_error("frame of " + std::to_string(frame.samples_per_channel) +
                      " samples per channel is not 10 ms at " + std::to_string(sample_rate_) +
                      " Hz");
  }
  // A frame reaches delivery only after passing every check above.
  return rtc_->deliver(frame);
}

}  // namespace tavrix::livekit
