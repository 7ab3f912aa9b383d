/*
 * Implements the call's frame pump and the adapter that feeds its frames to a native audio source.
 * frames_into wraps a shared source as a plain callable. pump_livekit_microphone_frames receives
 * chunks in a loop, converts each one to 48 kHz mono, and slices a running buffer into fixed
 * frames for that callable.
 */
#include "media/frame_pump.h"

#include <algorithm>
#include <iostream>
#include <random>

#include "media/resample.h"

namespace tavrix {

FrameOutput frames_into(std::shared_ptr<livekit::NativeAudioSource> source) {
  // The lambda owns a shared reference, so the source lives as long as the returned callable.
  return [source = std::move(source)](const livekit::AudioFrame& frame) {
    return source->capture_frame(frame);
  };
}

void pump_livekit_microphone_frames(FrameOutput source, StopReceiver stop,
                                    ChunkReceiver chunks,
                                    std::shared_ptr<MutedFlag> muted, std::uint32_t rate,
                                    std::uint16_t channels, std::stop_token token) {
  std::vector<std::int16_t> pending;
  // 4800 samples is 100 ms at 48 kHz; the buffer grows beyond that when needed.
  pending.reserve(4800);
  MicrophoneChunk chunk;
  // When a chunk and the stop signal are both ready, either may go first: a coin decides which
  // one is looked at first at each wait.
  std::minstd_rand coin{std::random_device{}()};
  for (;;) {
    if (token.stop_requested()) break;
    // On an odd coin a non-blocking receive is tried first; otherwise, or when nothing was queued,
    // the blocking select decides, and any result but an item ends the loop.
    if (!((coin() & 1) && chunks.try_recv(chunk)) &&
        select_recv_into(stop, chunks, chunk, token) != Selected<MicrophoneChunk>::Kind::Item) {
      break;
    }
    if (chunk.empty()) continue;
    std::vector<std::int16_t> mono = downmix_resample_to_48k_mono(chunk, rate, channels);
    if (mono.empty()) continue;
    // Zeroing after conversion keeps frames flowing at the usual pace, so the call hears silence.
    if (muted->load(std::memory_order_relaxed)) std::fill(mono.begin(), mono.end(), 0);
    pending.insert(pending.end(), mono.begin(), mono.end());
    std::size_t taken = 0;
    // Example: 300 samples pending plus a 700-sample chunk make 1000; two frames take 960, and the
    // erase leaves 40 for the next chunk.
    while (pending.size() - taken >= kFrameSamples) {
      const std::vector<std::int16_t> frame(pending.begin() + static_cast<long>(taken),
                                            pending.begin() + static_cast<long>(taken + kFrameSamples));
      taken += kFrameSamples;
      auto sent = source(livekit::AudioFrame{frame, 48000, 1, kFrameSamples});
      // A refused frame is logged and dropped, and the pump goes on with the next one.
      if (!sent) std::cerr << "Orvane LiveKit microphone frame error: " << sent.error() << std::endl;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
  }
}

}  // namespace tavrix
