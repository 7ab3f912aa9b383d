/*
 * Starts and stops the call's microphone. start_livekit_microphone_capture walks the input devices
 * through try_microphones and, for each attempt, builds a native source, a bounded chunk queue, a
 * stop signal, a muted flag and a pump task, and only then the input stream. The stream's data
 * callback owns a MicrophoneChunker: it converts every sample to 16-bit and try-sends a chunk each
 * time the accumulator reaches chunk_length, and the pump reads those chunks. On success every
 * part moves into the returned capture. Stopping signals the pump, releases the stream, then
 * aborts and joins the pump.
 */
#include "media/call_capture.h"

#include <algorithm>
#include <thread>

#include "media/audio/sample_convert.h"
#include "media/devices.h"

namespace tavrix {
namespace {

// Slept after every failed attempt, the second one of a candidate included, before the next
// attempt or candidate.
constexpr auto kPauseAfterFailedAttempt = std::chrono::milliseconds(180);

template <class T>
void chunk_samples(MicrophoneChunker& state, std::span<const T> data) {
  // The accumulator keeps its partial tail between calls, so a chunk may span two callbacks. With
  // a chunk length of 960, a callback of 1500 samples sends one chunk and keeps 540.
  for (const T sample : data) {
    state.accumulator.push_back(audio::sample_to_i16(sample));
    if (state.accumulator.size() == state.chunk_length) {
      (void)state.sender.try_send(state.accumulator);  // full or closed: the chunk is dropped
      // Clearing keeps the capacity, so the callback never allocates here.
      state.accumulator.clear();
    }
  }
}

}  // namespace

// For 44100 Hz stereo this is 441 × 2 = 882 interleaved samples, that is 10 ms. A rate under 100
// still gives one frame per chunk, and 0 channels counts as 1.
std::size_t livekit_chunk_length(std::uint32_t rate, std::uint16_t channels) {
  return std::max<std::size_t>(rate / 100, 1) * std::max<std::size_t>(channels, 1);
}

MicrophoneChunker::MicrophoneChunker(std::size_t length, ChunkSender tx)
    : sender(std::move(tx)), chunk_length(length) {
  // The accumulator is cleared each time it reaches chunk_length, so this capacity is never
  // outgrown.
  accumulator.reserve(2 * length);
}

void on_livekit_microphone_data_i8(MicrophoneChunker& s, std::span<const std::int8_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_i16(MicrophoneChunker& s, std::span<const std::int16_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_i32(MicrophoneChunker& s, std::span<const std::int32_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_i64(MicrophoneChunker& s, std::span<const std::int64_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_u8(MicrophoneChunker& s, std::span<const std::uint8_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_u16(MicrophoneChunker& s, std::span<const std::uint16_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_u32(MicrophoneChunker& s, std::span<const std::uint32_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_u64(MicrophoneChunker& s, std::span<const std::uint64_t> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_f32(MicrophoneChunker& s, std::span<const float> d) { chunk_samples(s, d); }
void on_livekit_microphone_data_f64(MicrophoneChunker& s, std::span<const double> d) { chunk_samples(s, d); }

audio::DataCallback livekit_microphone_callback(audio::SampleFormat format,
                                                std::shared_ptr<MicrophoneChunker> state) {
  using F = audio::SampleFormat;
  // T is deduced from the handler's span type, which picks the buffer.as<T>() view. The callback
  // shares ownership of the chunker, and with it the queue's sender, for as long as the stream
  // keeps the callback.
  auto bind = [state]<class T>(void (*f)(MicrophoneChunker&, std::span<const T>)) {
    return audio::DataCallback([state, f](const audio::InputBuffer& buffer) {
      f(*state, buffer.as<T>());
    });
  };
  switch (format) {
    case F::I8: return bind(&on_livekit_microphone_data_i8);
    case F::I16: return bind(&on_livekit_microphone_data_i16);
    case F::I32: return bind(&on_livekit_microphone_data_i32);
    case F::I64: return bind(&on_livekit_microphone_data_i64);
    case F::U8: return bind(&on_livekit_microphone_data_u8);
    case F::U16: return bind(&on_livekit_microphone_data_u16);
    case F::U32: return bind(&on_livekit_microphone_data_u32);
    case F::U64: return bind(&on_livekit_microphone_data_u64);
    case F::F32: return bind(&on_livekit_microphone_data_f32);
    // Falls out to the final return, so F64 and any value not matched above get the f64 handler.
    case F::F64: break;
  }
  return bind(&on_livekit_microphone_data_f64);
}

Result<LiveKitMicrophoneCapture> start_livekit_microphone_capture(audio::Host& host,
                                                                  Runtime& runtime) {
  const auto devices = enumerate_input_devices(host);
  if (devices.empty()) return make_error("microphone not found");
  std::optional<LiveKitMicrophoneCapture> started;
  auto tried = try_microphones(devices, [&](const audio::Device& device,
                                            const MicrophoneCandidate& candidate,
                                            std::vector<std::string>& attempt_lines) {
    // Every attempt builds all its parts afresh, and a failed one aborts its pump and drops its
    // stream and stop sender.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto source = std::make_shared<livekit::NativeAudioSource>(livekit::AudioSourceOptions{},
                                                                 48000, 1, 0);
      // The chunk length follows the candidate's own rate and channels, not the source's 48000 Hz
      // mono. The same rate and channels go to the pump.
      const std::size_t chunk_length = livekit_chunk_length(candidate.sample_rate, candidate.channels);
      auto [chunk_tx, chunk_rx] = make_block_queue<std::int16_t>(kChunkChannelCapacity, chunk_length);
      auto [stop_tx, stop_rx] = make_stop_signal();
      auto muted = std::make_shared<MutedFlag>(false);
      const std::uint32_t rate = candidate.sample_rate;
      // Zero channels becomes 1, the same count the chunk length assumed.
      const auto channels = static_cast<std::uint16_t>(std::max<std::uint16_t>(candidate.channels, 1));
      // The pump is running before the stream is built, so chunks from the very first callbacks
      // already have a reader.
      TaskHandle<void> pump = runtime.spawn(
          [output = frames_into(source), stop = std::move(stop_rx), chunks = std::move(chunk_rx),
           muted, rate, channels](std::stop_token token) mutable {
            pump_livekit_microphone_frames(std::move(output), std::move(stop), std::move(chunks),
                                           muted, rate, channels, token);
          });
      auto state = std::make_shared<MicrophoneChunker>(chunk_length, std::move(chunk_tx));
      std::string error;
      auto stream = device.build_input_stream(
          candidate.config(), candidate.sample_format,
          livekit_microphone_callback(candidate.sample_format, std::move(state)),
          on_livekit_microphone_stream_error);
      // Either failure leaves nothing running: the pump is aborted, and a built but unstarted
      // stream is released.
      if (!stream) {
        pump.abort();
        error = "failed to build microphone stream (" + candidate.label + "): " + stream.error();
      } else if (auto played = (*stream)->play(); !played) {
        pump.abort();
        error = "failed to start microphone stream (" + candidate.label + "): " + played.error();
        stream->reset();
      } else {
        started = LiveKitMicrophoneCapture{std::move(*stream), std::move(pump), std::move(stop_tx),
                                           std::move(muted), std::move(source)};
        // started is set before true is returned, and the dereference after the search relies on
        // that.
        return true;
      }
      // These lines are what the final error text lists.
      attempt_lines.push_back(candidate.label + " attempt " + std::to_string(attempt) + ": " + error);
      std::this_thread::sleep_for(kPauseAfterFailedAttempt);
    }
    return false;
  });
  // When the search fails, started was never set, so the error is returned before any dereference.
  if (!tried) return make_error("failed to start microphone capture. Tried devices: " + tried.error());
  return std::move(*started);
}

void stop_livekit_microphone_capture(LiveKitMicrophoneCapture capture) {
  (void)capture.pump_stop.send(Signal{});  // the pump may have ended already
  capture.capture_stream.reset();
  capture.pump_task.abort();
  if (capture.pump_task.valid()) capture.pump_task.join();
  // The source and flag are dropped last, after the pump is joined.
  capture.source.reset();
  capture.muted.reset();
}

}  // namespace tavrix
