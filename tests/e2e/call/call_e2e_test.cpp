// The call commands against real parts: PulseAudio microphones playing known tones, and the
// LiveKit test server, whose WebRTC peer decodes what the client publishes (its decoded audio comes
// back as a WAV file per track, analysed here in time windows).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "media/audio/pulse_host.h"
#include "media/call_session.h"
#include "media/voice_recorder.h"
#include "unit/livekit/standin.h"
#include "e2e/audio/pulse_server.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using test::Standin;
using test::mint_token;

// Skips a fixed 44-byte header without parsing it and reads the rest as 16-bit samples in host
// byte order. A file shorter than 44 bytes, or one that could not be opened, gives an empty
// vector, and a trailing odd byte is dropped by the division.
std::vector<std::int16_t> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 44) return {};
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// RMS over [from, to), with `to` clamped to the sample count. An empty or reversed window gives 0.
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  to = std::min(to, s.size());
  if (to <= from) return 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

// Share of the window's power at `hz` (Goertzel against the total).
double tone_share(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, double hz) {
  // Runs Goertzel at a fixed 48000 Hz rate and sums the energy in the same pass. For a pure sine
  // of amplitude A over n samples, power is about (A·n/2)² and total is n·A²/2, so
  // 2·power/(n·total) comes out near 1. Silence and noise give values near 0.
  to = std::min(to, s.size());
  const double w = 2 * M_PI * hz / 48000;
  double s1 = 0, s2 = 0, total = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s0 = s[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += double(s[i]) * s[i];
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  const double n = double(to - from);
  // A window with no energy, or an empty one, gives 0 rather than dividing by zero.
  return total > 0 ? 2 * power / (n * total) : 0;
}

// SetUp adds both microphones before the single wait_for_steady_audio, with mic_440 as the
// default. pulse_ is declared first, so the server exists before host_ is built.
class CallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    pulse_.add_microphone("mic_440", 440, "Microphone 440");
    pulse_.add_microphone("mic_880", 880, "Microphone 880");
    pulse_.set_default_source("mic_440");
    pulse_.wait_for_steady_audio();
  }

  // The URL is padded with spaces on both sides, and these joins succeed, so the join command
  // accepts the padding.
  Result<DesktopActionResult> join(const Standin& standin, std::optional<bool> muted = {},
                                   const std::string& identity = "desktop") {
    return desktop_livekit_join(host_, runtime_, state_, voice_,
                                {"  " + standin.url() + " ", mint_token({identity}), muted, {}, {}});
  }

  // The results once `sessions` sessions have ended.
  nlohmann::json ended(const Standin& standin, std::size_t sessions) {
    // The predicate waits for at least `sessions` sessions, each with a non-null "closed" entry.
    // The 10 is passed to wait_results unchanged.
    return standin.wait_results(
        [&](const nlohmann::json& r) {
          if (r["sessions"].size() < sessions) return false;
          for (const auto& s : r["sessions"]) {
            if (s["closed"].is_null()) return false;
          }
          return true;
        },
        10);
  }

  testing::PulseServer pulse_;
  audio::PulseHost host_;
  Runtime runtime_;
  DesktopLiveKitState state_;
  DesktopVoiceRecorderState voice_;
};

// Over ws:// and over wss:// (the production path), the server behind the test certificate.
class CallE2EOverScheme : public CallE2E, public ::testing::WithParamInterface<const char*> {};

// The timeline is 3.5 s with sound, 2 s muted, then 2 s with sound again before leaving. The
// decoded audio is later checked for that shape.
TEST_P(CallE2EOverScheme, ThePeerHearsTheDefaultMicrophoneAndMuteMakesItSilent) {
  const bool tls = std::string(GetParam()) == "wss";
  // mkdtemp rewrites the XXXXXX in place, which is why this is a writable char array and not a
  // string literal.
  char dir[] = "/tmp/tavrix-call-wav-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::vector<std::string> args = {"--wav-dir", dir};
  if (tls) {
    for (auto& a : Standin::tls_args()) args.push_back(a);
  }
  Standin standin(args);
  // The URL must start with the tested scheme on the loopback address.
  ASSERT_EQ(standin.url().rfind(std::string(GetParam()) + "://127.0.0.1:", 0), 0u) << standin.url();
  auto joined = join(standin);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->message, "connected");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(desktop_livekit_set_muted(state_, true)->message, "muted");
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(desktop_livekit_set_muted(state_, false)->message, "unmuted");
  std::this_thread::sleep_for(2000ms);
  auto left = desktop_livekit_leave(state_);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->message, "disconnected");

  const auto results = ended(standin, 1);
  ASSERT_EQ(results["sessions"].size(), 1u) << results.dump(2);
  const auto& session = results["sessions"][0];
  // The session has a "tls" object only when the connection came in over wss.
  EXPECT_EQ(session["tls"].is_object(), tls) << session["tls"].dump();
  EXPECT_TRUE(session["closed"]["leaveReceived"].get<bool>());
  EXPECT_EQ(session["closed"]["leave"]["reason"], "CLIENT_INITIATED");
  ASSERT_EQ(session["tracks"].size(), 1u);
  const auto& track = session["tracks"][0];
  EXPECT_EQ(track["name"], "microphone");
  EXPECT_EQ(track["source"], "MICROPHONE");
  EXPECT_EQ(track["muted"], false);  // muting is silence, not a republish
  ASSERT_FALSE(session["publisher"]["inbound"].empty());
  EXPECT_EQ(session["publisher"]["inbound"][0]["codec"], "audio/opus");
  EXPECT_GE(track["audio"]["seconds"].get<double>(), 3.0);
  EXPECT_NEAR(track["audio"]["dominantHz"].get<double>(), 440, 5);
  // What the publication asked for and what reached the server: DTX (the mute's silence goes out
  // as a trickle of packets), RED first in the offer and taken in the answer, and the encoder
  // held at 48 000 bit/s (Opus alone would settle at 32 000).
  EXPECT_TRUE(track["dtx"]["requested"].get<bool>());
  EXPECT_TRUE(track["dtx"]["observed"].get<bool>()) << track["timeline"].dump();
  EXPECT_TRUE(track["red"]["requested"].get<bool>());
  EXPECT_TRUE(track["red"]["offered"].get<bool>()) << track["offeredCodecs"].dump();
  EXPECT_TRUE(track["red"]["negotiated"].get<bool>()) << track["answeredCodecs"].dump();
  ASSERT_TRUE(track["bitrate"]["encoderMedian"].is_number()) << track["timeline"].dump();
  // The encoder median has to fall in the 40000 to 50000 bit/s band around the 48000 target, above
  // the 32000 that Opus alone would use.
  EXPECT_GT(track["bitrate"]["encoderMedian"].get<double>(), 40'000) << track["timeline"].dump();
  EXPECT_LE(track["bitrate"]["encoderMedian"].get<double>(), 50'000) << track["timeline"].dump();
  std::size_t add_tracks = 0;
  // A single addTrack in the transcript shows that mute and unmute went through without publishing
  // again.
  for (const auto& m : session["transcript"]) add_tracks += m["type"] == "addTrack";
  EXPECT_EQ(add_tracks, 1u);

  const auto pcm = read_wav(track["audio"]["wav"].get<std::string>());
  // More than six seconds of 48 kHz mono audio out of a session of about 7.5 s.
  ASSERT_GT(pcm.size(), 48000u * 6);
  // Find the silent stretch (the mute) and check what comes before and after it.
  const std::size_t window = 4800;
  std::vector<double> levels;
  for (std::size_t i = 0; i + window <= pcm.size(); i += window) levels.push_back(rms(pcm, i, i + window));
  std::size_t quiet_start = 0, quiet_len = 0, best_start = 0, best_len = 0;
  // Finds the longest run of windows whose RMS is below 50, and keeps its first index and length.
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] < 50) {
      if (quiet_len == 0) quiet_start = i;
      if (++quiet_len > best_len) best_len = quiet_len, best_start = quiet_start;
    } else {
      quiet_len = 0;
    }
  }
  // 12 windows of 100 ms make the 1.2 s minimum.
  EXPECT_GE(best_len, 12u) << "no silent stretch of ≥ 1.2 s while muted";
  // best_start must exceed 10 so that (best_start - 10) cannot wrap below zero. The `before`
  // window then starts one second before the silence.
  ASSERT_GT(best_start, 10u);
  // `after` starts three windows (300 ms) past the end of the silence, which skips the moments
  // while the sound resumes. Both checks use 9600 samples, which is 200 ms.
  const std::size_t before = (best_start - 10) * window, after = (best_start + best_len + 3) * window;
  EXPECT_GT(tone_share(pcm, before, before + 9600, 440), 0.5);
  // The window after the silence has to lie fully inside the decoded audio.
  ASSERT_LT(after + 9600, pcm.size());
  EXPECT_GT(rms(pcm, after, after + 9600), 500);
  EXPECT_GT(tone_share(pcm, after, after + 9600, 440), 0.5);
  // This cleanup is reached only if every ASSERT above passed.
  std::filesystem::remove_all(dir);
}

// The naming lambda makes the two instances show up as ws and wss.
INSTANTIATE_TEST_SUITE_P(Schemes, CallE2EOverScheme, ::testing::Values("ws", "wss"),
                         [](const auto& info) { return std::string(info.param); });

// mic_880 becomes the default before joining, so an 880 Hz tone shows that the call captures the
// current default source.
TEST_F(CallE2E, AnotherDefaultMicrophoneIsHeardAtItsOwnFrequency) {
  pulse_.set_default_source("mic_880");
  Standin standin;
  auto joined = join(standin, true);  // starts muted …
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(desktop_livekit_set_muted(state_, false));  // … and the tone comes without republishing
  std::this_thread::sleep_for(4000ms);
  ASSERT_TRUE(desktop_livekit_leave(state_));
  const auto results = ended(standin, 1);
  const auto& track = results["sessions"][0]["tracks"][0];
  EXPECT_NEAR(track["audio"]["dominantHz"].get<double>(), 880, 5);
}

// The two joins happen without a leave in between. Both sessions must close with a leave, and the
// first one must belong to "first".
TEST_F(CallE2E, AJoinDuringACallClosesTheOldRoomFirst) {
  Standin standin;
  ASSERT_TRUE(join(standin, {}, "first"));
  ASSERT_TRUE(join(standin, {}, "second"));
  ASSERT_TRUE(desktop_livekit_leave(state_));
  const auto results = ended(standin, 2);
  ASSERT_EQ(results["sessions"].size(), 2u);
  const auto& first = results["sessions"][0];
  const auto& second = results["sessions"][1];
  EXPECT_EQ(first["identity"], "first");
  EXPECT_TRUE(first["closed"]["leaveReceived"].get<bool>());
  EXPECT_TRUE(second["closed"]["leaveReceived"].get<bool>());
}

// The recording is written to a caller-chosen path in its own folder. After the join, the recorder
// reports idle, and a file larger than a bare 44-byte header shows that audio was written.
TEST_F(CallE2E, AJoinDuringARecordingFinishesTheRecording) {
  char dir[] = "/tmp/tavrix-call-rec-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::filesystem::path folder = dir;
  DesktopVoiceRecordingConfig config;
  config.outputPath = (folder / "audio-recordings" / "orvane-voice-test.wav").string();
  std::filesystem::create_directories(folder / "audio-recordings");
  auto started = desktop_voice_start_recording(host_, voice_, config, folder);
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(500ms);
  Standin standin;
  auto joined = join(standin);
  ASSERT_TRUE(joined) << joined.error();
  auto status = desktop_voice_status(voice_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "idle");
  EXPECT_TRUE(std::filesystem::exists(config.outputPath));
  EXPECT_GT(std::filesystem::file_size(config.outputPath), 44u);
  ASSERT_TRUE(desktop_livekit_leave(state_));
  std::filesystem::remove_all(folder);
}

// A token signed with the wrong secret must end in an HTTP 401 message with the join prefix. Port
// 1 on loopback must end in a connection error with the same prefix.
TEST_F(CallE2E, RefusedAndUnreachableServersAnswerTheJoinPrefix) {
  Standin standin;
  auto joined = desktop_livekit_join(
      host_, runtime_, state_, voice_,
      {standin.url(), mint_token({.api_secret = "wrong-secret-wrong-secret-wrong-0"}), {}, {}, {}});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().rfind("failed to join LiveKit room: the server refused the signalling connection: HTTP 401", 0), 0u)
      << joined.error();
  auto unreachable = desktop_livekit_join(host_, runtime_, state_, voice_,
                                          {"ws://127.0.0.1:1", mint_token({}), {}, {}, {}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("failed to join LiveKit room: could not connect to 127.0.0.1:1", 0), 0u)
      << unreachable.error();
  // Leaving after two failed joins still answers "disconnected".
  EXPECT_EQ(desktop_livekit_leave(state_)->message, "disconnected");
}

// With subscriber-primary on, the transcript must hold an inbound "answer" message, and the tone
// must still arrive.
TEST_F(CallE2E, ASubscriberPrimarySessionIsAnswered) {
  Standin standin({"--subscriber-primary", "on"});
  auto joined = join(standin);
  ASSERT_TRUE(joined) << joined.error();
  std::this_thread::sleep_for(3500ms);
  ASSERT_TRUE(desktop_livekit_leave(state_));
  const auto results = ended(standin, 1);
  const auto& session = results["sessions"][0];
  EXPECT_TRUE(session["subscriberPrimary"].get<bool>());
  bool answered = false;
  for (const auto& m : session["transcript"]) answered |= (m["dir"] == "in" && m["type"] == "answer");
  EXPECT_TRUE(answered);
  EXPECT_NEAR(session["tracks"][0]["audio"]["dominantHz"].get<double>(), 440, 5);
}

// A microphone unplugged during a call and a server that goes away during a call: the call stays
// until it is left, leaving answers at once, and nothing stays locked for the next call.
TEST_F(CallE2E, LossOfTheMicrophoneOrTheServerMidCallStillLeavesCleanly) {
  // The microphone is removed later, so the modules are kept. Their order ends with the visible
  // source.
  const auto modules = pulse_.add_microphone("mic_unplugged", 660, "Microphone unplugged");
  pulse_.set_default_source("mic_unplugged");
  pulse_.wait_for_steady_audio();
  {
    Standin standin;
    auto joined = join(standin);
    ASSERT_TRUE(joined) << joined.error();
    std::this_thread::sleep_for(1000ms);
    // The source goes first; the modules behind it may go with it.
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
      // Errors from each unload are ignored, because removing the source may already have taken
      // out the modules below it.
      try {
        pulse_.unload_module(*it);
      } catch (const std::runtime_error&) {
      }
    }
    // `pactl list short sources` separates its fields with tabs, so a missing "mic_unplugged\t"
    // means no source with exactly that name is left.
    EXPECT_EQ(pulse_.pactl({"list", "short", "sources"}).find("mic_unplugged\t"), std::string::npos);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(desktop_livekit_set_muted(state_, true)->message, "muted");
    EXPECT_EQ(desktop_livekit_leave(state_)->message, "disconnected");
    EXPECT_TRUE(ended(standin, 1)["sessions"][0]["closed"]["leaveReceived"].get<bool>());
  }
  // The second call uses the 440 Hz microphone added in SetUp, because the unplugged one is gone.
  pulse_.set_default_source("mic_440");
  {
    // std::optional lets the server be destroyed in the middle of the call through reset(), before
    // this block ends.
    std::optional<Standin> standin;
    standin.emplace();
    ASSERT_TRUE(join(*standin));
    std::this_thread::sleep_for(1000ms);
    standin.reset();  // the server and its sockets are gone mid-call
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(desktop_livekit_set_muted(state_, false)->message, "unmuted");
    EXPECT_EQ(desktop_livekit_leave(state_)->message, "disconnected");
  }
  // The next call works as the first did.
  Standin again;
  auto rejoined = join(again);
  ASSERT_TRUE(rejoined) << rejoined.error();
  EXPECT_EQ(desktop_livekit_leave(state_)->message, "disconnected");
}

}  // namespace
}  // namespace tavrix

// enter_private_network runs before InitGoogleTest, so it comes before any fixture or test in this
// program is built.
int main(int argc, char** argv) {
  tavrix::test::enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
