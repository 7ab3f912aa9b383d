#pragma once
// The call's microphone: the first microphone that starts (default first, two attempts per
// candidate, 180 ms after every failed attempt), its stream's data callback cutting 16-bit
// samples into 10 ms chunks for the frame pump, and the pump task feeding a fresh native audio
// source of 48000 Hz mono.
//
// Threading: start and stop block their caller (a worker of the runtime). The data callback runs
// on the capture stream's thread, never waits, takes no lock, allocates nothing and only
// try-sends into a preallocated queue: a full (64 chunks) or closed queue drops the chunk. Each attempt has its own source, channel, stop signal, muted flag and
// pump; a failed attempt leaves none of them running.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "media/audio/capture.h"
#include "media/frame_pump.h"
#include "media/livekit/audio_source.h"

namespace tavrix {

inline constexpr std::size_t kChunkChannelCapacity = 64;

struct LiveKitMicrophoneCapture {
  std::unique_ptr<audio::Stream> capture_stream;
  TaskHandle<void> pump_task;
  StopSender pump_stop;
  std::shared_ptr<MutedFlag> muted;
  std::shared_ptr<livekit::NativeAudioSource> source;
};

// max(⌊rate / 100⌋, 1) × max(channels, 1).
std::size_t livekit_chunk_length(std::uint32_t rate, std::uint16_t channels);

// What one stream's data callback owns. Its buffer is allocated here, so the callback itself
// allocates nothing.
struct MicrophoneChunker {
  MicrophoneChunker(std::size_t chunk_length, ChunkSender sender);
  std::vector<std::int16_t> accumulator;
  ChunkSender sender;
  std::size_t chunk_length;
};

void on_livekit_microphone_data_i8(MicrophoneChunker& state, std::span<const std::int8_t> data);
void on_livekit_microphone_data_i16(MicrophoneChunker& state, std::span<const std::int16_t> data);
void on_livekit_microphone_data_i32(MicrophoneChunker& state, std::span<const std::int32_t> data);
void on_livekit_microphone_data_i64(MicrophoneChunker& state, std::span<const std::int64_t> data);
void on_livekit_microphone_data_u8(MicrophoneChunker& state, std::span<const std::uint8_t> data);
void on_livekit_microphone_data_u16(MicrophoneChunker& state, std::span<const std::uint16_t> data);
void on_livekit_microphone_data_u32(MicrophoneChunker& state, std::span<const std::uint32_t> data);
void on_livekit_microphone_data_u64(MicrophoneChunker& state, std::span<const std::uint64_t> data);
void on_livekit_microphone_data_f32(MicrophoneChunker& state, std::span<const float> data);
void on_livekit_microphone_data_f64(MicrophoneChunker& state, std::span<const double> data);

// The data callback for a stream of `format`, owning `state`.
audio::DataCallback livekit_microphone_callback(audio::SampleFormat format,
                                                std::shared_ptr<MicrophoneChunker> state);

// "microphone not found" without any input device; otherwise the first running capture, or
// "failed to start microphone capture. Tried devices: …" with every device and attempt line.
Result<LiveKitMicrophoneCapture> start_livekit_microphone_capture(audio::Host& host,
                                                                  Runtime& runtime);

// Stop signal, stream released (its thread joined), pump aborted and awaited.
void stop_livekit_microphone_capture(LiveKitMicrophoneCapture capture);

}  // namespace tavrix
