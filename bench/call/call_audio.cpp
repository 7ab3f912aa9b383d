// Figures for the call's microphone path. `real_time_factor` is how many seconds of audio one
// core turns into 48 kHz mono per second of work; a chunk holds 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "media/call_capture.h"
#include "media/frame_pump.h"
#include "media/resample.h"

namespace {

std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::int16_t>(9000 * std::sin(0.05 * static_cast<double>(i)));
  return out;
}

void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const auto chunk = tone(tavrix::livekit_chunk_length(rate, channels));
  for (auto _ : state) {
    auto out = tavrix::downmix_resample_to_48k_mono(chunk, rate, channels);
    benchmark::DoNotOptimize(out.data());
  }
  // Each chunk is 10 ms of audio.
  state.counters["real_time_factor"] =
      benchmark::Counter(0.010 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Args({48000, 1})->Args({48000, 2})->Args({44100, 2})->Args({44100, 1})
    ->Args({16000, 1})->Args({96000, 2})->Args({22050, 2});

// From the data callback receiving a block to the pump handing the frame on: callback, channel,
// pump wake-up, resampling and the frame capture (a recording output here).
void BM_CallbackToFrameLatency(benchmark::State& state) {
  tavrix::Runtime runtime;
  auto [tx, rx] = tavrix::make_block_queue<std::int16_t>(64, 882);
  auto [stop_tx, stop_rx] = tavrix::make_stop_signal();
  auto muted = std::make_shared<tavrix::MutedFlag>(false);
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t frames = 0;
  auto pump = runtime.spawn([&, stop = std::move(stop_rx), chunks = std::move(rx)](std::stop_token t) mutable {
    tavrix::pump_livekit_microphone_frames(
        [&](const tavrix::livekit::AudioFrame&) -> tavrix::Result<void> {
          {
            std::lock_guard lock(mutex);
            ++frames;
          }
          cv.notify_all();
          return tavrix::ok_result();
        },
        std::move(stop), std::move(chunks), muted, 44100, 2, t);
  });
  auto chunker = std::make_shared<tavrix::MicrophoneChunker>(882, std::move(tx));
  auto callback = tavrix::livekit_microphone_callback(tavrix::audio::SampleFormat::F32, chunker);
  std::vector<float> block(882);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    const std::uint64_t before = frames;
    lock.unlock();
    callback(tavrix::audio::InputBuffer(block.data(), block.size(), tavrix::audio::SampleFormat::F32));
    lock.lock();
    cv.wait(lock, [&] { return frames > before; });
  }
  stop_tx.send(tavrix::Signal{});
  pump.join();
}
BENCHMARK(BM_CallbackToFrameLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
