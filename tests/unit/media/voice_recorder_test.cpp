/*
 * Checks the desktop voice recorder from output path to finished WAV file. The Recorder fixture
 * owns a temporary folder, a FakeAudioHost and the recorder state. start builds a config holding
 * only an output path and passes the data folder, and stream returns the newest live fake stream
 * so a test can feed samples or errors into the recording. The tests check that path rules apply
 * before any device is touched, the retry order across microphones, sample conversion, the WAV
 * sizes written on stop, and the locked text every call gives once the state's lock is poisoned.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "media/recordings_folder.h"
#include "media/voice_recorder.h"
#include "unit/media/fake_audio_host.h"
#include "unit/media/temp_folder.h"

namespace tavrix {
namespace {

using audio::SampleFormat;
using testing::FakeAudioHost;
using testing::FakeDeviceScript;
namespace fs = std::filesystem;

// The format given here is the one the recorder requests, so it picks which conversion the samples
// go through.
FakeDeviceScript mic(const std::string& name, std::uint16_t channels = 1, std::uint32_t rate = 48000,
                     SampleFormat format = SampleFormat::I16) {
  FakeDeviceScript d;
  d.name = name;
  d.format = audio::SupportedFormat{channels, rate, format};
  return d;
}

std::vector<unsigned char> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads little-endian 16-bit samples after a header of the given size; a trailing odd byte is
// ignored.
std::vector<std::int16_t> samples_of(const fs::path& path, std::size_t header) {
  const auto bytes = bytes_of(path);
  std::vector<std::int16_t> out;
  for (std::size_t i = header; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

class Recorder : public ::testing::Test {
 protected:
  // The data folder is not created in advance; asking for a path or starting a recording creates
  // the recordings folder under it.
  fs::path data() const { return temp.path() / "data" / "com.tavrix.desktop"; }
  fs::path recordings() const { return data() / "audio-recordings"; }
  Result<void> start(const std::string& path) {
    DesktopVoiceRecordingConfig config;
    config.outputPath = path;
    return desktop_voice_start_recording(host, state, config, Result<fs::path>(data()));
  }
  // Valid only while a stream is alive; it returns the most recently built one.
  testing::FakeStream& stream() { return *host.live_streams().back(); }

  testing::TempFolder temp;
  FakeAudioHost host;
  DesktopVoiceRecorderState state;
};

// The name is orvane-voice-, then a number, then a dash and this process's id. 13 is the length of
// that prefix, so the number lies between the prefix and the suffix. The folder is created but the
// file is not.
TEST_F(Recorder, SuggestedPathIsFreshInTheRecordingsFolder) {
  auto suggested = create_desktop_audio_output_path(Result<fs::path>(data()));
  ASSERT_TRUE(suggested.ok()) << suggested.error();
  const fs::path path = suggested->output_path;
  EXPECT_EQ(path.parent_path(), recordings());
  EXPECT_TRUE(fs::is_directory(recordings()));
  EXPECT_FALSE(fs::exists(path));
  const std::string name = path.filename().string();
  const std::string suffix = "-" + std::to_string(getpid());
  ASSERT_EQ(name.rfind("orvane-voice-", 0), 0u) << name;
  ASSERT_GT(name.size(), suffix.size());
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  const std::string millis = name.substr(13, name.size() - 13 - suffix.size());
  EXPECT_GT(std::stoull(millis), 1'600'000'000'000ull);

  // A failed data folder lookup is returned unchanged.
  EXPECT_EQ(create_desktop_audio_output_path(make_error("no data folder")).error(), "no data folder");
  // A file where the folder must be.
  testing::TempFolder other;
  // A plain file named like the recordings folder blocks its creation, and the error carries the
  // system's text and os error number.
  std::ofstream(other.path() / "audio-recordings") << "x";
  auto blocked = create_desktop_audio_output_path(Result<fs::path>(other.path()));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("failed to prepare audio directory: ", 0), 0u) << blocked.error();
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos);
}

TEST_F(Recorder, RecordsStatusAndStop) {
  // No extension is given, so .wav is added and the sub folder is created. The leading spaces and
  // the trailing full-width space are trimmed.
  host.add(mic("Mic", 2, 44100));
  host.set_default_input(0);
  const std::string spaced = "  " + (recordings() / "sub" / "memo").string() + "\u3000";
  ASSERT_TRUE(start(spaced).ok());
  const std::string expected = (recordings() / "sub" / "memo.wav").string();
  auto status = desktop_voice_status(state);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, "recording");
  EXPECT_EQ(status->outputPath, std::optional<std::string>(expected));
  EXPECT_TRUE(stream().playing());
  EXPECT_EQ(host.live_streams().size(), 1u);

  // The duration counts from the start, so after a 20 ms sleep it is at least 20, and it never
  // goes down between calls.
  stream().deliver(std::vector<std::int16_t>{1, -1, 2, -2});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto first = desktop_voice_status(state)->durationMs;
  EXPECT_GE(first, 20u);
  EXPECT_GE(desktop_voice_status(state)->durationMs, first) << "never decreases";

  // A second start is refused while one runs.
  EXPECT_EQ(start(expected).error(), "voice recording is already active");
  EXPECT_EQ(host.live_streams().size(), 1u) << "the running recording is undisturbed";

  // Stop closes the stream and finalises the file. Four 16-bit samples are 8 bytes after the
  // 44-byte header, and the reported format is the device's 2 channels at 44100 Hz.
  auto stopped = desktop_voice_stop_recording(state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(host.live_streams().empty());
  EXPECT_EQ(stopped->filePath, expected);
  EXPECT_GE(stopped->durationMs, first);
  EXPECT_EQ(stopped->fileSize, 44u + 8u);
  EXPECT_EQ(stopped->sampleRate, 44100u);
  EXPECT_EQ(stopped->channels, 2);
  EXPECT_EQ(samples_of(expected, 44), (std::vector<std::int16_t>{1, -1, 2, -2}));

  // After stop the status is idle with no duration or path, and a second stop is an error.
  auto idle = desktop_voice_status(state);
  EXPECT_EQ(idle->state, "idle");
  EXPECT_EQ(idle->durationMs, 0u);
  EXPECT_EQ(idle->outputPath, std::nullopt);
  EXPECT_EQ(desktop_voice_stop_recording(state).error(), "voice recording is not active");
}

TEST_F(Recorder, EveryFormatGoesThroughItsConversion) {
  // Unsigned 8-bit samples are centred on 128 and scaled by 256: 128 becomes 0, 0 becomes -32768,
  // and 255 becomes 127*256 = 32512.
  auto& u8 = host.add(mic("Mic", 1, 8000, SampleFormat::U8));
  host.set_default_input(0);
  const auto path = (recordings() / "u8.wav").string();
  ASSERT_TRUE(start(path).ok());
  EXPECT_EQ(u8.built_formats.back(), SampleFormat::U8);
  stream().deliver(std::vector<std::uint8_t>{128, 0, 255});
  ASSERT_TRUE(desktop_voice_stop_recording(state).ok());
  EXPECT_EQ(samples_of(path, 44), (std::vector<std::int16_t>{0, -32768, 32512}));

  // The script is changed in place, so the next start builds with float samples and overwrites the
  // same file. Floats are scaled by 32767 and limited to plus or minus 32767: 0.5*32767 = 16383.5
  // is stored as 16383, 1.5 and -2.0 hit the limits, and NaN gives 0.
  u8.format->sample_format = SampleFormat::F32;
  ASSERT_TRUE(start(path).ok());
  stream().deliver(std::vector<float>{0.5f, -1.0f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()});
  ASSERT_TRUE(desktop_voice_stop_recording(state).ok());
  EXPECT_EQ(samples_of(path, 44), (std::vector<std::int16_t>{16383, -32767, 32767, -32767, 0}));
}

// No default input is set, yet each start succeeds with the only microphone. .wav is added only
// when the file name has no extension. A leading-dot name such as .wav or .note does not count as
// having one, a lone trailing dot does, and a dot in a folder name does not. Trailing separators
// and spaces are dropped before the rule applies.
TEST_F(Recorder, ExtensionRules) {
  host.add(mic("Mic"));
  struct Case {
    std::string given;
    std::string written;
  } cases[] = {{"memo.ogg", "memo.ogg"}, {".wav", ".wav.wav"}, {"memo.", "memo."}, {"a.b/c", "a.b/c.wav"},
               {"memo3/", "memo3.wav"}, {"memo4//", "memo4.wav"}, {"new/memo/ ", "new/memo.wav"},
               {".note/", ".note.wav"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(start((recordings() / c.given).string()).ok()) << c.given;
    auto stopped = desktop_voice_stop_recording(state);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->filePath, (recordings() / c.written).string());
    EXPECT_TRUE(fs::exists(recordings() / c.written));
  }
}

// Each refused path resolves outside the recordings folder: an absolute path elsewhere, a ..
// climb, a symlink to a file outside, the folder itself, and a relative name. A whitespace-only
// path has its own text.
TEST_F(Recorder, RefusedPathsTouchNothing) {
  host.add(mic("Mic"));
  testing::TempFolder outside;
  const auto victim = outside.path() / "keep.wav";
  std::ofstream(victim) << "precious";
  fs::create_directories(recordings());
  fs::create_symlink(victim, recordings() / "link.wav");
  const std::string cases[] = {
      victim.string(),
      (recordings() / ".." / ".." / "escape.wav").string(),
      (recordings() / "link.wav").string(),
      recordings().string() + "/",
      "relative.wav",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start(c).error(), "audio path is outside the recordings folder") << c;
  }
  EXPECT_EQ(start(" \t").error(), "voice output path is empty");
  // Paths are checked before the host is asked for devices, and the linked file keeps its 8 bytes.
  EXPECT_EQ(host.list_calls(), 0) << "no device was touched";
  EXPECT_EQ(bytes_of(victim).size(), 8u);
  EXPECT_FALSE(fs::exists(data().parent_path() / "escape.wav"));

  DesktopVoiceRecordingConfig config;
  config.outputPath = (recordings() / "x").string();
  // The error of an unresolvable data folder passes through unchanged.
  EXPECT_EQ(desktop_voice_start_recording(host, state, config, make_error("unresolvable")).error(),
            "unresolvable");
}

// A path that ends in a separator after a name with an extension names a folder: nothing is
// created, no microphone is tried.
TEST_F(Recorder, AFolderNamedWithAnExtensionCreatesNothing) {
  host.add(mic("Mic"));
  // Unlike memo3/ in the extension rules, these end in a separator after a name that has an
  // extension, a lone trailing dot included, and so they are refused.
  for (const std::string& given : {std::string("memo.ogg/"), std::string("new/memo.wav/ "), std::string("memo.//")}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(start((recordings() / given).string()).error(), "voice output path names no file");
  }
  EXPECT_FALSE(fs::exists(recordings() / "memo.ogg"));
  EXPECT_FALSE(fs::exists(recordings() / "new"));
  EXPECT_EQ(host.list_calls(), 0) << "no device was touched";
  EXPECT_EQ(desktop_voice_status(state)->state, "idle");
}

// With no devices the tried list is empty, and the existing file at the target keeps its 20 bytes.
TEST_F(Recorder, NoDeviceAtAllCreatesAndRemovesNothing) {
  const auto path = recordings() / "earlier.wav";
  fs::create_directories(recordings());
  std::ofstream(path) << "an earlier recording";
  EXPECT_EQ(start(path.string()).error(), "failed to start microphone. Tried devices: ");
  EXPECT_EQ(bytes_of(path).size(), 20u) << "a start that wrote nothing removes nothing";
}

// Mic A fails both builds and is given up. Mic B builds, fails its first play, and starts on its
// second build and play. The recording then runs on B, so stop reports B's 16000 Hz.
TEST_F(Recorder, FailingDeviceTriesTwiceAndPausesThenTheNextStarts) {
  auto& a = host.add(mic("Mic A"));
  a.build_errors = {std::string("busy"), std::string("still busy")};
  auto& b = host.add(mic("Mic B", 1, 16000));
  b.play_errors = {std::string("refused")};
  host.set_default_input(0);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(start((recordings() / "memo").string()).ok());
  // Two failures on A, one on B: three pauses of 180 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(540));
  EXPECT_EQ(a.builds, 2);
  EXPECT_EQ(b.builds, 2);
  EXPECT_EQ(b.plays, 2);
  EXPECT_EQ(host.live_streams().size(), 1u) << "the failed attempt's stream is gone";
  EXPECT_EQ(desktop_voice_stop_recording(state)->sampleRate, 16000u);
}

// The text lists each attempt of Mic A with its number and Mic B's format failure once, joined by
// ' | '. The two failures on A account for at least 2 x 180 = 360 ms. Afterwards the file is
// absent and the recorder stays idle.
TEST_F(Recorder, AllFailingGivesTheTriedDevicesTextAndRemovesTheLeftover) {
  auto& a = host.add(mic("Mic A", 1, 48000));
  a.build_errors = {std::string("busy"), std::string("busy")};
  auto& b = host.add(mic("Mic B"));
  b.format.reset();
  b.format_error = "unplugged";
  host.set_default_input(0);
  const auto path = recordings() / "memo.wav";
  const auto began = std::chrono::steady_clock::now();
  auto started = start(path.string());
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(360));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "failed to start microphone. Tried devices: Mic A: native default; 1ch 48000Hz "
            "buffer=default attempt 1: failed to build microphone stream (native default; 1ch "
            "48000Hz buffer=default): busy | native default; 1ch 48000Hz buffer=default attempt 2: "
            "failed to build microphone stream (native default; 1ch 48000Hz buffer=default): busy | "
            "Mic B: failed to read default microphone config: unplugged");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(desktop_voice_status(state)->state, "idle");
}

// A folder at the target makes creating the WAV fail inside each attempt, so the failure shows as
// two attempt lines rather than as an error of its own.
TEST_F(Recorder, WavCreationFailureIsAnAttemptLine) {
  host.add(mic("Mic"));
  fs::create_directories(recordings() / "taken.wav");  // a folder where the file must go
  auto started = start((recordings() / "taken.wav").string());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(),
            "failed to start microphone. Tried devices: Mic: native default; 1ch 48000Hz "
            "buffer=default attempt 1: failed to create voice wav: Is a directory (os error 21) | "
            "native default; 1ch 48000Hz buffer=default attempt 2: failed to create voice wav: Is a "
            "directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(recordings() / "taken.wav")) << "not removed: this start wrote nothing";
}

// A stream error is only written to standard error with the shown prefix. The recording goes on,
// and stop finalises two samples: 44 + 4 = 48 bytes.
TEST_F(Recorder, StreamErrorOnlyPrintsAndStopStillFinalises) {
  host.add(mic("Mic"));
  const auto path = (recordings() / "err.wav").string();
  ASSERT_TRUE(start(path).ok());
  stream().deliver(std::vector<std::int16_t>{5, 6});
  ::testing::internal::CaptureStderr();
  stream().fail("device vanished");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Orvane microphone stream error: device vanished\n");
  EXPECT_EQ(desktop_voice_status(state)->state, "recording");
  auto stopped = desktop_voice_stop_recording(state);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->fileSize, 48u);
}

// Three samples cannot be split over two channels, so finalising fails with the writer's text. The
// partial file stays, and the state is idle anyway.
TEST_F(Recorder, FinalisationErrorIsReportedAndTheRecorderIsIdle) {
  host.add(mic("Mic", 2));
  const auto path = (recordings() / "odd.wav").string();
  ASSERT_TRUE(start(path).ok());
  stream().deliver(std::vector<std::int16_t>{1, 2, 3});
  auto stopped = desktop_voice_stop_recording(state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(),
            "failed to finalize voice wav: The number of samples written is not a multiple of the "
            "number of channels.");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(desktop_voice_status(state)->state, "idle");
}

// take_voice_recording moves the running recording out of the state, leaving it idle, and
// finish_voice_recording_quietly closes and finalises it. Three samples give 44 + 6 = 50 bytes,
// and the data size, a little-endian field at offset 40 of the 44-byte header, reads 6. Taking
// again gives an empty value, not an error.
TEST_F(Recorder, QuietFinishForTheCall) {
  host.add(mic("Mic"));
  const auto path = (recordings() / "quiet.wav").string();
  ASSERT_TRUE(start(path).ok());
  stream().deliver(std::vector<std::int16_t>{9, 9, 9});
  auto taken = take_voice_recording(state);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken->has_value());
  finish_voice_recording_quietly(std::move(**taken));
  EXPECT_TRUE(host.live_streams().empty());
  EXPECT_EQ(bytes_of(path).size(), 50u);
  EXPECT_EQ(bytes_of(path)[40], 6) << "finalised";
  EXPECT_EQ(desktop_voice_status(state)->state, "idle");
  EXPECT_EQ(desktop_voice_stop_recording(state).error(), "voice recording is not active");
  auto again = take_voice_recording(state);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
}

// Throwing while the guard from lock() is held leaves the state poisoned, and after that every
// entry point answers the same locked text.
TEST_F(Recorder, PoisonedStateAnswersTheLockedText) {
  try {
    auto locked = state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(start((recordings() / "x").string()).error(), "desktop voice recorder state is locked");
  EXPECT_EQ(desktop_voice_status(state).error(), "desktop voice recorder state is locked");
  EXPECT_EQ(desktop_voice_stop_recording(state).error(), "desktop voice recorder state is locked");
  EXPECT_EQ(take_voice_recording(state).error(), "desktop voice recorder state is locked");
}

}  // namespace
}  // namespace tavrix
