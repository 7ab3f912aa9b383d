// The call's microphone path without a server: resampling, chunking, conversions, the pump's
// framing and muting (into a recording frame output), and the capture start over the scriptable
// fake host.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "media/call_capture.h"
#include "media/call_session.h"
#include "media/frame_pump.h"
#include "media/resample.h"
#include "unit/media/fake_audio_host.h"

namespace tavrix {
namespace {

using Samples = std::vector<std::int16_t>;

// At 48 kHz with one channel the input comes back unchanged, and a channel count of 0 takes the
// same path.
TEST(Resample, FortyEightKilohertzMonoPassesThrough) {
  Samples in(480);
  // The ramp runs from −9000 to 8723. For small i the unsigned arithmetic wraps, and the narrowing
  // cast brings it back to the negative value.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i * 37 - 9000);
  EXPECT_EQ(downmix_resample_to_48k_mono(in, 48000, 1), in);
  EXPECT_EQ(downmix_resample_to_48k_mono(in, 48000, 0), in);  // channel count 0 counts as mono
}

// The expected lengths follow from the frame count and the rate, rounded down. 44100 Hz stereo
// with 882 samples is 441 frames, giving 480. 22050 Hz with 220 frames gives 478, since 220 ×
// 48000 / 22050 ≈ 478.9. At least one frame always yields at least one sample, and zero frames or
// a rate of 0 yield none.
TEST(Resample, OutputLengths) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
    std::size_t expected;
  };
  for (const Case& c : {Case{8000, 1, 80, 480}, Case{16000, 1, 160, 480}, Case{32000, 2, 640, 480},
                        Case{44100, 2, 882, 480}, Case{88200, 1, 882, 480}, Case{96000, 2, 1920, 480},
                        Case{22050, 1, 220, 478}, Case{22050, 2, 440, 478}, Case{11025, 1, 110, 478},
                        Case{48000, 2, 960, 480},
                        // a rate above frames × 48000 still gives one sample
                        Case{200000, 1, 2, 1},
                        // fewer samples than one frame, no samples, a rate of 0
                        Case{44100, 4, 3, 0}, Case{44100, 2, 0, 0}, Case{0, 1, 480, 0}}) {
    // All samples are equal, since only the length is checked here.
    Samples in(c.samples, 1000);
    EXPECT_EQ(downmix_resample_to_48k_mono(in, c.rate, c.channels).size(), c.expected)
        << c.rate << " Hz, " << c.channels << " ch, " << c.samples << " samples";
  }
}

TEST(Resample, FrameAveragesTruncateTowardZero) {
  // Two stereo frames at 24 kHz: output positions 0 and 0.5 interpolate between the averages.
  const Samples in = {100, 201, -1, -2};
  // At 24 kHz each input frame yields two outputs, so the positions step by half a frame.
  const Samples out = downmix_resample_to_48k_mono(in, 24000, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 150);  // (100 + 201) / 2
  EXPECT_EQ(out[1], 74);   // 150 + (-1 - 150) × 0.5 = 74.5, truncated
  EXPECT_EQ(out[2], -1);   // (-1 + -2) / 2 = -1 (toward zero), then the last frame repeats
  EXPECT_EQ(out[3], -1);
}

// The expected values recompute the interpolation on their own. The position is i × 44100 / 48000,
// the next frame is clamped to the last one, and the linear blend is truncated toward zero.
TEST(Resample, FortyFourPointOneStereoInterpolatesAtTheRightPositions) {
  // Frame f holds (f × 10, f × 10 + 2): its average is f × 10 + 1.
  Samples in;
  for (int f = 0; f < 441; ++f) {
    in.push_back(static_cast<std::int16_t>(f * 10));
    in.push_back(static_cast<std::int16_t>(f * 10 + 2));
  }
  const Samples out = downmix_resample_to_48k_mono(in, 44100, 2);
  ASSERT_EQ(out.size(), 480u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double pos = static_cast<double>(i) * 44100.0 / 48000.0;  // i × 0.91875
    const double i0 = std::floor(pos);
    // The clamp to frame 440 makes the final positions use the last frame on both sides.
    const double i1 = std::min(i0 + 1, 440.0);
    const double a0 = i0 * 10 + 1;
    const double a1 = i1 * 10 + 1;
    EXPECT_EQ(out[i], static_cast<std::int16_t>(std::trunc((a1 - a0) * (pos - i0) + a0))) << i;
  }
  // The last position, 440.08125, has the last frame on both sides.
  EXPECT_EQ(out.back(), 4401);
}

// Averaging two full-scale samples must not wrap. At 16 kHz, three stereo frames give nine
// outputs, three per frame, so outputs 0, 3 and 6 fall exactly on frames 0, 1 and 2.
TEST(Resample, ExtremesStayInRange) {
  const Samples in = {-32768, -32768, 32767, 32767, -32768, 32767};
  const Samples out = downmix_resample_to_48k_mono(in, 16000, 2);
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[3], 32767);
  EXPECT_EQ(out[6], 0);  // (-32768 + 32767) / 2 = 0 toward zero
}

// The expected values follow one rule. Take rate / 100 frames, rounded down and at least one,
// times the channel count, with 0 channels counted as 1. For example 150 Hz stereo is 1 frame,
// giving 2, and 99 Hz with 3 channels is 1 frame, giving 3.
TEST(CallCapture, ChunkLengths) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t expected;
  };
  for (const Case& c : {Case{48000, 2, 960}, Case{44100, 1, 441}, Case{22050, 2, 440},
                        Case{150, 2, 2}, Case{99, 3, 3}, Case{48000, 0, 480}, Case{0, 0, 1}}) {
    EXPECT_EQ(livekit_chunk_length(c.rate, c.channels), c.expected) << c.rate << " Hz " << c.channels;
  }
}

// Runs the blocks through the real callback into a queue of the given capacity and collects
// whatever chunks got queued. T selects the sample format, so one helper covers every conversion.
template <class T>
std::vector<MicrophoneChunk> chunks_of(std::size_t length, const std::vector<std::vector<T>>& blocks,
                                       std::size_t capacity = 64) {
  // capacity counts chunks, and length is the chunk size in samples.
  auto [tx, rx] = make_block_queue<std::int16_t>(capacity, length);
  auto state = std::make_shared<MicrophoneChunker>(length, std::move(tx));
  auto callback = livekit_microphone_callback(audio::sample_format_of<T>(), state);
  for (const auto& block : blocks) callback(audio::InputBuffer(block.data(), block.size(), audio::sample_format_of<T>()));
  std::vector<MicrophoneChunk> out;
  // try_recv does not wait, so only chunks already queued by the callback calls above are
  // collected.
  for (MicrophoneChunk chunk; rx.try_recv(chunk);) out.push_back(chunk);
  return out;
}

// Integers keep their top 16 bits, and unsigned formats are offset by half their range: uint8 128
// gives 0, int8 127 gives 32512, and int32 65535 gives 0. Floats are clamped to ±1, scaled by
// 32767 and truncated toward zero, so 0.5 gives 16383 and NaN gives 0.
TEST(CallCapture, ConversionTable) {
  EXPECT_EQ(chunks_of<std::uint8_t>(3, {{0, 128, 255}}), (std::vector<MicrophoneChunk>{{-32768, 0, 32512}}));
  EXPECT_EQ(chunks_of<std::int32_t>(2, {{-1, 65535}}), (std::vector<MicrophoneChunk>{{-1, 0}}));
  EXPECT_EQ(chunks_of<std::uint16_t>(1, {{32768}}), (std::vector<MicrophoneChunk>{{0}}));
  EXPECT_EQ(chunks_of<std::int8_t>(2, {{-128, 127}}), (std::vector<MicrophoneChunk>{{-32768, 32512}}));
  EXPECT_EQ(chunks_of<std::int64_t>(1, {{std::int64_t{-1} << 48}}), (std::vector<MicrophoneChunk>{{-1}}));
  EXPECT_EQ(chunks_of<std::uint32_t>(1, {{0xFFFFFFFFu}}), (std::vector<MicrophoneChunk>{{32767}}));
  EXPECT_EQ(chunks_of<std::uint64_t>(1, {{0}}), (std::vector<MicrophoneChunk>{{-32768}}));
  EXPECT_EQ(chunks_of<float>(7, {{1.0f, -1.0f, 1.5f, 0.5f, -0.5f, NAN, -2.0f}}),
            (std::vector<MicrophoneChunk>{{32767, -32767, 32767, 16383, -16383, 0, -32767}}));
  EXPECT_EQ(chunks_of<double>(3, {{1.0, -1.0, 0.25}}), (std::vector<MicrophoneChunk>{{32767, -32767, 8191}}));
}

// Only full-length chunks are ever queued; a leftover waits for the next block.
TEST(CallCapture, BlocksAreCutIntoWholeChunks) {
  // Shorter than a chunk: nothing until a later block completes it.
  EXPECT_TRUE(chunks_of<std::int16_t>(4, {{1, 2, 3}}).empty());
  EXPECT_EQ(chunks_of<std::int16_t>(4, {{1, 2, 3}, {4, 5}}), (std::vector<MicrophoneChunk>{{1, 2, 3, 4}}));
  // Several chunk lengths in one block: several chunks, the remainder waits.
  EXPECT_EQ(chunks_of<std::int16_t>(2, {{1, 2, 3, 4, 5}}), (std::vector<MicrophoneChunk>{{1, 2}, {3, 4}}));
  // A full channel drops what does not fit, without waiting.
  EXPECT_EQ(chunks_of<std::int16_t>(1, {{1, 2, 3}}, 2).size(), 2u);
}

// A FrameOutput that checks each frame is 48 kHz mono with 480 samples and keeps a copy. The mutex
// guards frames, since the pump calls the output on its own thread while the test reads the count.
struct RecordedFrames {
  std::mutex mutex;
  std::vector<Samples> frames;
  FrameOutput output() {
    // The lambda captures this, so the RecordedFrames must outlive any pump that holds it.
    return [this](const livekit::AudioFrame& frame) -> Result<void> {
      std::lock_guard lock(mutex);
      EXPECT_EQ(frame.sample_rate, 48000u);
      EXPECT_EQ(frame.num_channels, 1u);
      EXPECT_EQ(frame.samples_per_channel, 480u);
      frames.emplace_back(frame.data.begin(), frame.data.end());
      return ok_result();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// Wires a pump task to a queue of 64 chunks and a stop signal. The senders are optional, so a test
// can reset one to model a dropped sender.
struct PumpRig {
  Runtime runtime;
  RecordedFrames recorded;
  std::shared_ptr<MutedFlag> muted = std::make_shared<MutedFlag>(false);
  std::optional<ChunkSender> chunks;
  std::optional<StopSender> stop;
  TaskHandle<void> pump;

  PumpRig(std::uint32_t rate, std::uint16_t channels, FrameOutput output = {}) {
    auto [tx, rx] = make_block_queue<std::int16_t>(64, 4800);
    auto [stop_tx, stop_rx] = make_stop_signal();
    chunks.emplace(std::move(tx));
    stop.emplace(std::move(stop_tx));
    // Without an output of its own the pump uses the recorder. The lambda takes the receivers, so
    // the pump alone holds them.
    pump = runtime.spawn([out = output ? output : recorded.output(), s = std::move(stop_rx),
                          r = std::move(rx), m = muted, rate, channels](std::stop_token t) mutable {
      pump_livekit_microphone_frames(std::move(out), std::move(s), std::move(r), m, rate, channels, t);
    });
  }
  // Sends a chunk and waits until the pump has taken it.
  void feed(const MicrophoneChunk& chunk, std::size_t frames_expected) {
    ASSERT_EQ(chunks->try_send(chunk), SendStatus::Sent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for up to five seconds. With frames_expected of 0 the condition is already false, so
    // the call returns without waiting.
    while (recorded.count() < frames_expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(recorded.count(), frames_expected);
  }
};

// At 48 kHz mono, each 480-sample chunk becomes one frame, unchanged.
TEST(FramePump, FortyEightKilohertzMonoChunksBecomeOneFrameEach) {
  PumpRig rig(48000, 1);
  Samples chunk(480);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>(i);
  rig.feed(chunk, 1);
  rig.feed(chunk, 2);
  EXPECT_EQ(rig.recorded.frames[0], chunk);
  EXPECT_EQ(rig.recorded.frames[1], chunk);
  // The stop signal ends the pump, and join_for reports whether it finished in time.
  rig.stop->send(Signal{});
  EXPECT_TRUE(rig.pump.join_for(std::chrono::seconds(5)));
}

// Chunks of 220 samples at 22050 Hz resample to 478, short of a frame. Samples therefore pile up
// across chunks, and only whole frames leave.
TEST(FramePump, TwentyTwoKilohertzLeavesTheRemainderPending) {
  PumpRig rig(22050, 1);
  rig.feed(Samples(220, 5), 0);  // 478 samples: not a whole frame yet
  // feed with 0 expected does not wait, so the sleep gives the pump time to take the first chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.recorded.count(), 0u);
  rig.feed(Samples(220, 5), 1);  // 956 pending: the first frame leaves, 476 wait
  rig.feed(Samples(220, 5), 2);  // 476 + 478 = 954: a second frame, 474 wait
  // A constant input stays constant through resampling, so a frame built from two chunks is all 5.
  EXPECT_EQ(rig.recorded.frames[1], Samples(480, 5));
}

// Stereo chunks of 960 samples become mono frames of 480. While muted, a frame is still sent,
// filled with zeros, so the frame count keeps pace with the input.
TEST(FramePump, MutedChunksBecomeSilentFramesAtTheSamePace) {
  PumpRig rig(48000, 2);
  const Samples loud(960, 12000);
  rig.feed(loud, 1);
  // The flag is shared with the pump. feed waits for each frame, so each mute change falls between
  // two known chunks.
  rig.muted->store(true);
  rig.feed(loud, 2);
  rig.muted->store(false);
  rig.feed(loud, 3);
  EXPECT_EQ(rig.recorded.frames[0], Samples(480, 12000));
  EXPECT_EQ(rig.recorded.frames[1], Samples(480, 0));
  EXPECT_EQ(rig.recorded.frames[2], Samples(480, 12000));
}

// Each block builds a fresh rig, so each way of ending is tested alone.
TEST(FramePump, EndsOnStopChannelEndOrAbortAndDropsPendingSamples) {
  {
    PumpRig rig(48000, 1);
    // 300 samples are less than a frame, so they stay pending and are dropped when the pump stops.
    rig.feed(Samples(300, 1), 0);
    rig.stop->send(Signal{});
    EXPECT_TRUE(rig.pump.join_for(std::chrono::seconds(5)));
    EXPECT_EQ(rig.recorded.count(), 0u);  // no partial frame is ever sent
  }
  {
    PumpRig rig(48000, 1);
    // Resetting the optional destroys the stop sender.
    rig.stop.reset();  // a dropped stop sender means stop as well
    EXPECT_TRUE(rig.pump.join_for(std::chrono::seconds(5)));
  }
  {
    PumpRig rig(48000, 1);
    rig.chunks.reset();  // the capture stream released its sender
    EXPECT_TRUE(rig.pump.join_for(std::chrono::seconds(5)));
  }
  {
    PumpRig rig(48000, 1);
    // The pump must also end when its task is aborted while the stop sender and the chunk sender
    // are still alive.
    rig.pump.abort();
    EXPECT_TRUE(rig.pump.join_for(std::chrono::seconds(5)));
  }
}

// The first call to the output returns an error. The pump writes one line to stderr and goes on,
// so the second frame is recorded.
TEST(FramePump, AFrameErrorIsReportedAndThePumpGoesOn) {
  int calls = 0;
  RecordedFrames recorded;
  PumpRig rig(48000, 1, [&](const livekit::AudioFrame& frame) -> Result<void> {
    if (calls++ == 0) return make_error("refused");
    return recorded.output()(frame);
  });
  ::testing::internal::CaptureStderr();
  // 960 samples at 48 kHz mono make two frames: the first is refused, and the second is recorded.
  ASSERT_EQ(rig.chunks->try_send(Samples(960, 3)), SendStatus::Sent);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorded.count() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rig.stop->send(Signal{});
  // Joining before the capture is read makes sure the error line has been written.
  rig.pump.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(recorded.count(), 1u);
  EXPECT_EQ(err, "Orvane LiveKit microphone frame error: refused\n");
}

// The native source built for 48 kHz mono accepts only frames of that rate, one channel, and 480
// samples per channel with data of that length.
TEST(FramePump, TheRealSourceRefusesFramesOfTheWrongShape) {
  livekit::NativeAudioSource source(livekit::AudioSourceOptions{}, 48000, 1, 0);
  const Samples ok(480), short_frame(479), stereo(960);
  EXPECT_TRUE(source.capture_frame({ok, 48000, 1, 480}));
  EXPECT_FALSE(source.capture_frame({ok, 44100, 1, 480}));
  EXPECT_FALSE(source.capture_frame({stereo, 48000, 2, 480}));
  EXPECT_FALSE(source.capture_frame({short_frame, 48000, 1, 479}));
  // The data holds 480 samples but the frame claims 479, and that mismatch is refused too.
  EXPECT_FALSE(source.capture_frame({ok, 48000, 1, 479}));
}

using testing::FakeAudioHost;
using testing::FakeDeviceScript;

// With no device in the fake host, capture fails at once, without retries or pauses.
TEST(CallCapture, NoDeviceFailsAtOnce) {
  FakeAudioHost host;
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  auto capture = start_livekit_microphone_capture(host, runtime);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "microphone not found");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// The single device is tried twice. The first build fails with "busy". The second builds but fails
// to play with "gone". The error lists each attempt with its format label, the elapsed time covers
// the pause after each attempt, and no failed stream is left alive.
TEST(CallCapture, TwoAttemptsPerCandidateWithAPauseAfterEach) {
  FakeAudioHost host;
  FakeDeviceScript mic;
  mic.name = "USB mic";
  mic.format = audio::SupportedFormat{2, 44100, audio::SampleFormat::F32};
  // Each attempt takes the next scripted error; nullopt lets that attempt's build succeed.
  mic.build_errors = {std::string("busy"), std::nullopt};
  mic.play_errors = {std::string("gone")};
  host.add(mic);
  host.set_default_input(0);
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  auto capture = start_livekit_microphone_capture(host, runtime);
  ASSERT_FALSE(capture);
  const std::string label = "native default; 2ch 44100Hz buffer=default";
  EXPECT_EQ(capture.error(), "failed to start microphone capture. Tried devices: USB mic: " + label +
                                 " attempt 1: failed to build microphone stream (" + label + "): busy | " +
                                 label + " attempt 2: failed to start microphone stream (" + label +
                                 "): gone");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(360));
  EXPECT_TRUE(host.live_streams().empty());
}

// The first device fails both attempts, and the second fails once and then starts, so capture
// returns with the second device's stream playing.
TEST(CallCapture, ASecondAttemptOrDeviceThatStartsIsReturned) {
  FakeAudioHost host;
  FakeDeviceScript first;
  first.name = "first";
  first.build_errors = {std::string("no"), std::string("no")};
  FakeDeviceScript second;
  second.name = "second";
  second.build_errors = {std::string("once")};
  host.add(first);
  host.add(second);
  host.set_default_input(0);
  Runtime runtime;
  auto capture = start_livekit_microphone_capture(host, runtime);
  ASSERT_TRUE(capture) << capture.error();
  // Only the started stream remains; the failed attempts left nothing behind.
  ASSERT_EQ(host.live_streams().size(), 1u);
  EXPECT_TRUE(host.live_streams()[0]->playing());
  EXPECT_FALSE(capture->muted->load());
  // The source runs at 48 kHz, the rate the pump resamples to.
  EXPECT_EQ(capture->source->sample_rate(), 48000u);
  EXPECT_FALSE(capture->pump_task.is_finished());
  // The handle is copied before the capture is moved into stop, so the test can still check the
  // task afterwards.
  auto pump = capture->pump_task;
  // Stopping ends the pump and releases the stream before it returns.
  stop_livekit_microphone_capture(std::move(*capture));
  EXPECT_TRUE(pump.is_finished());
  EXPECT_TRUE(host.live_streams().empty());
}

// Stopping must still complete and release the stream when the pump has already ended.
TEST(CallCapture, StoppingACaptureWhosePumpEndedStillCompletes) {
  FakeAudioHost host;
  host.add(FakeDeviceScript{});
  host.set_default_input(0);
  Runtime runtime;
  auto capture = start_livekit_microphone_capture(host, runtime);
  ASSERT_TRUE(capture) << capture.error();
  capture->pump_task.abort();
  capture->pump_task.join();
  stop_livekit_microphone_capture(std::move(*capture));
  EXPECT_TRUE(host.live_streams().empty());
}

// Without a call, leave and set_muted still succeed and report a message.
TEST(CallSession, CommandsWithoutACall) {
  DesktopLiveKitState state;
  auto left = desktop_livekit_leave(state);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->ok);
  EXPECT_EQ(left->message, "disconnected");
  auto muted = desktop_livekit_set_muted(state, true);
  ASSERT_TRUE(muted);
  EXPECT_EQ(muted->message, "muted");
  EXPECT_EQ(desktop_livekit_set_muted(state, false)->message, "unmuted");
}

TEST(CallSession, BlankUrlOrTokenFailsBeforeTheMicrophoneOpens) {
  FakeAudioHost host;
  host.add(FakeDeviceScript{});
  host.set_default_input(0);
  Runtime runtime;
  DesktopLiveKitState state;
  DesktopVoiceRecorderState voice;
  // Values that are only whitespace, including an ideographic space and a tab, count as blank. The
  // check comes before the host is used, so no stream is ever opened.
  for (const auto& [url, token] : {std::pair{"  ", "t"}, std::pair{"ws://x", "\u3000\t"}, std::pair{"", ""}}) {
    auto joined = desktop_livekit_join(host, runtime, state, voice, {url, token, std::nullopt, {}, {}});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "LiveKit URL or token is empty");
  }
  EXPECT_TRUE(host.live_streams().empty());
}

TEST(CallSession, ConnectFailureStopsTheCaptureFirst) {
  FakeAudioHost host;
  host.add(FakeDeviceScript{});
  host.set_default_input(0);
  Runtime runtime;
  DesktopLiveKitState state;
  DesktopVoiceRecorderState voice;
  // An ftp URL passes the blank check, so the microphone starts before the connect fails. The
  // capture must be stopped before the error returns.
  auto joined = desktop_livekit_join(host, runtime, state, voice, {"ftp://example", "token", std::nullopt, {}, {}});
  ASSERT_FALSE(joined);
  // rfind at position 0 checks that the error starts with the prefix, whatever detail follows.
  EXPECT_EQ(joined.error().rfind("failed to join LiveKit room: invalid LiveKit URL", 0), 0u) << joined.error();
  EXPECT_TRUE(host.live_streams().empty());
}

// A holder that throws while holding the lock poisons the state. Every later command, not only the
// first, answers "locked".
TEST(CallSession, APoisonedLockAnswersLockedEveryTime) {
  FakeAudioHost host;
  Runtime runtime;
  DesktopLiveKitState state;
  DesktopVoiceRecorderState voice;
  try {
    // The guard is held until the throw unwinds this scope.
    auto locked = state.lock();
    throw std::runtime_error("a holder fails half-way");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(desktop_livekit_leave(state).error(), "desktop livekit state is locked");
    EXPECT_EQ(desktop_livekit_set_muted(state, true).error(), "desktop livekit state is locked");
    EXPECT_EQ(desktop_livekit_join(host, runtime, state, voice, {"ws://x", "t", {}, {}, {}}).error(),
              "desktop livekit state is locked");
  }
}

}  // namespace
}  // namespace tavrix
