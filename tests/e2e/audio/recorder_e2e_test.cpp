// Voice recording through the real command bodies, against a private PulseAudio server with
// virtual microphones; the file comes back through the page's read command, as Base64.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "e2e/audio/pulse_server.h"
#include "e2e/audio/tone.h"
#include "media/audio/pulse_host.h"
#include "media/audio_files.h"
#include "media/devices.h"
#include "media/permission.h"
#include "media/voice_recorder.h"
#include "unit/media/temp_folder.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::PulseServer;

// Reads four bytes little-endian: the loop starts at b[at + 3] and shifts it up, so b[at] ends as
// the lowest byte; bytes 80 BB 00 00 give 0x0000BB80 = 48000. The caller must keep at + 3 inside
// the string.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// Little-endian 16-bit read, so at + 1 must be inside the string; bytes 01 00 give 1, the PCM
// format tag.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Holds the header fields that parse_wav reads. The samples are always read as signed 16-bit,
// whatever format_tag says, so the checks on them only make sense for 16-bit files.
struct Wav {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::size_t header = 0;
  std::vector<std::int16_t> samples;
};

// Expects the fmt chunk right after "WAVE" and the data chunk right after fmt, with no other chunk
// between them. The fmt body starts at offset 20 and the data chunk header takes 8 bytes. So a
// plain 16-byte fmt gives 20 + 16 + 8 = 44, and a 40-byte extensible fmt gives 68.
Wav parse_wav(const std::string& b) {
  Wav w;
  // EXPECT rather than ASSERT lets a bad header be reported while parsing still goes on and
  // returns a Wav.
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  const std::uint32_t fmt_size = u32_at(b, 16);
  w.format_tag = u16_at(b, 20);
  w.channels = u16_at(b, 22);
  w.rate = u32_at(b, 24);
  w.header = 20 + fmt_size + 8;
  EXPECT_EQ(b.substr(w.header - 8, 4), "data");
  const std::uint32_t data_size = u32_at(b, w.header - 4);
  // The RIFF size field counts every byte after "RIFF" and the size field itself, which is why it
  // is checked against b.size() - 8.
  EXPECT_EQ(u32_at(b, 4), b.size() - 8) << "RIFF size";
  EXPECT_EQ(data_size, b.size() - w.header) << "data size";
  // The i + 1 < size test stops before a trailing odd byte, so a half sample is never read.
  for (std::size_t i = w.header; i + 1 < b.size(); i += 2) {
    w.samples.push_back(static_cast<std::int16_t>(u16_at(b, i)));
  }
  return w;
}

// Members are built in declaration order, so the private server exists before the host is made,
// and it outlives the host on teardown.
class RecorderOnPulse : public ::testing::Test {
 protected:
  // Each test uses its own data folder under the temporary folder. The path commands and the file
  // reader are all given the same folder.
  Result<fs::path> data() const { return temp.path() / "com.tavrix.desktop"; }

  // The recording ends up at this suggested path plus ".wav", as record_and_read checks.
  std::string suggested_path() {
    auto path = create_desktop_audio_output_path(data());
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error());
    return path->output_path;
  }

  Result<void> start(const std::string& path) {
    DesktopVoiceRecordingConfig config;
    config.outputPath = path;
    config.format = "webm";  // accepted and ignored
    config.maxDuration = 1;
    return desktop_voice_start_recording(host, state, config, data());
  }

  // Records for the given time and hands the file back as a page would get it.
  Wav record_and_read(std::chrono::milliseconds span, DesktopVoiceRecordingResult* result = nullptr) {
    // Runs start, wait and stop, then reads the file back through the page's read command. The
    // read also removes the file, so each recording can be read only once.
    const std::string path = suggested_path();
    auto started = start(path);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    std::this_thread::sleep_for(span);
    auto stopped = desktop_voice_stop_recording(state);
    EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error());
    // The stop command names the file by adding ".wav" to the path given to start.
    EXPECT_EQ(stopped->filePath, path + ".wav");
    if (result) *result = *stopped;
    auto file = read_desktop_audio_file(stopped->filePath, data());
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
    EXPECT_EQ(file->mime_type, "audio/wav");
    // The size the read command reports has to match the size the stop command reported.
    EXPECT_EQ(file->size, stopped->fileSize);
    EXPECT_FALSE(fs::exists(stopped->filePath)) << "handed over once";
    auto bytes = base64_decode(file->data_base64);
    EXPECT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->size(), file->size);
    return parse_wav(*bytes);
  }

  testing::TempFolder temp;
  PulseServer server;
  audio::PulseHost host;
  DesktopVoiceRecorderState state;
};

// The mono microphone is also the default source, and the test waits for its tone to settle before
// recording. Format tag 1 with a 44-byte header means a plain PCM WAV.
TEST_F(RecorderOnPulse, RecordsTheMonoMicrophoneAt440Hz) {
  server.add_microphone("desk_mic", 440, "Desk Mic");
  server.set_default_source("desk_mic");
  server.wait_for_steady_audio();
  DesktopVoiceRecordingResult result;
  const Wav wav = record_and_read(std::chrono::milliseconds(1100), &result);
  EXPECT_EQ(wav.format_tag, 1);
  EXPECT_EQ(wav.header, 44u);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.rate, 48000u);
  EXPECT_EQ(result.channels, 1);
  EXPECT_EQ(result.sampleRate, 48000u);
  EXPECT_GE(result.durationMs, 1100u);
  // About a second of audio arrived (the stream starts a little after the clock).
  ASSERT_GT(wav.samples.size(), 40000u);
  ASSERT_LT(wav.samples.size(), 80000u);
  const auto signal = testing::channel_of(wav.samples, 1, 0);
  // On the 16-bit scale, an RMS above 1000 rules out silence or near-silence.
  EXPECT_GT(testing::rms(signal), 1000);
  EXPECT_NEAR(testing::dominant_frequency(signal, 48000), 440, 5);
}

// All four microphones are added first so that wait_for_steady_audio runs once, as the server
// requires. Each one is then made the default in turn before its recording.
TEST_F(RecorderOnPulse, EveryServerFormatReachesTheFileAsTheSameTone) {
  // Float, 32-bit, 24-bit and 8-bit microphones arrive as f32, i32 and u8 streams.
  const char* formats[] = {"float32le", "s32le", "s24le", "u8"};
  for (const char* format : formats) {
    const std::string name = std::string("mic_") + format;
    server.add_microphone(name, 440, name, format);
  }
  server.wait_for_steady_audio();
  for (const char* format : formats) {
    server.set_default_source(std::string("mic_") + format);
    const Wav wav = record_and_read(std::chrono::milliseconds(600));
    const auto signal = testing::channel_of(wav.samples, 1, 0);
    // 600 ms gives about 28800 samples, and 20000 leaves room for a late start.
    ASSERT_GT(signal.size(), 20000u) << format;
    EXPECT_GT(testing::rms(signal), 1000) << format;
    EXPECT_NEAR(testing::dominant_frequency(signal, 48000), 440, 5) << format;
  }
}

// Header 68 and tag 0xFFFE mean the extensible WAV form with a 40-byte fmt chunk, used here for
// four channels.
TEST_F(RecorderOnPulse, FourChannelMicrophoneKeepsItsChannelOrder) {
  const std::vector<double> tones = {300, 500, 700, 900};
  server.add_multichannel_microphone("array_mic", tones, "Array Mic");
  server.set_default_source("array_mic");
  server.wait_for_steady_audio();
  const Wav wav = record_and_read(std::chrono::milliseconds(1100));
  EXPECT_EQ(wav.header, 68u);
  EXPECT_EQ(wav.format_tag, 0xFFFE);
  ASSERT_EQ(wav.channels, 4);
  // The samples are interleaved, so at least 40000 frames means 4 × 40000 values.
  ASSERT_GT(wav.samples.size(), 4u * 40000u);
  for (int ch = 0; ch < 4; ++ch) {
    // channel_of takes every fourth value starting at ch, so each channel is matched against
    // tones[ch] in the microphone's order.
    const auto signal = testing::channel_of(wav.samples, 4, ch);
    EXPECT_NEAR(testing::dominant_frequency(signal, 48000), tones[static_cast<std::size_t>(ch)], 5)
        << "channel " << ch;
  }
}

// Both sources share the description "Twin Mic". The device list shows two entries with that id,
// both marked default, while enumerate_input_devices gives a single entry.
TEST_F(RecorderOnPulse, TwoMicrophonesWithOneName) {
  server.add_microphone("twin_a", 440, "Twin Mic");
  server.add_microphone("twin_b", 660, "Twin Mic");
  server.set_default_source("twin_b");
  server.wait_for_steady_audio();
  auto listed = desktop_voice_devices(host);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->devices.size(), 2u);
  for (const auto& d : listed->devices) {
    EXPECT_EQ(d.id, "Twin Mic");
    EXPECT_TRUE(d.isDefault);
  }
  ASSERT_EQ(enumerate_input_devices(host).size(), 1u);
  // The recording takes the default of the two.
  const Wav wav = record_and_read(std::chrono::milliseconds(800));
  // 660 Hz can only come from twin_b, so the recording followed the default source.
  EXPECT_NEAR(testing::dominant_frequency(testing::channel_of(wav.samples, 1, 0), 48000), 660, 5);
}

// The only device is a null sink, and no capture device is added here.
TEST_F(RecorderOnPulse, NoMicrophoneAtAll) {
  server.load_module("module-null-sink", {"sink_name=speakers", "sink_properties=device.description=Speakers"});
  const std::string path = suggested_path();
  // Nothing follows "Tried devices: ", so no device was tried at all.
  EXPECT_EQ(start(path).error(), "failed to start microphone. Tried devices: ");
  // A failed start leaves no file behind.
  EXPECT_FALSE(fs::exists(path + ".wav"));
  EXPECT_TRUE(desktop_voice_devices(host)->devices.empty());
  EXPECT_FALSE(desktop_voice_check_permission(host).granted);
  const auto diagnostics = desktop_audio_diagnostics(host);
  EXPECT_EQ(diagnostics.defaultInput, std::nullopt);
  EXPECT_EQ(diagnostics.probeError, std::optional<std::string>("microphone not found"));
  EXPECT_EQ(diagnostics.outputDevices, std::vector<std::string>{"Speakers"});
  auto call_devices = desktop_livekit_audio_devices(host);
  ASSERT_TRUE(call_devices.ok());
  EXPECT_TRUE(call_devices->microphones.empty());
  ASSERT_EQ(call_devices->speakers.size(), 1u);
}

// There is no wait_for_steady_audio here: the diagnostics probe and the permission check succeed
// on a microphone that was only just added.
TEST_F(RecorderOnPulse, DiagnosticsProbeARealMicrophone) {
  server.add_microphone("desk_mic", 440, "Desk Mic");
  server.set_default_source("desk_mic");
  const auto d = desktop_audio_diagnostics(host);
  EXPECT_EQ(d.defaultInput, std::optional<std::string>("Desk Mic"));
  EXPECT_EQ(d.inputDevices, std::vector<std::string>{"Desk Mic"});
  EXPECT_TRUE(d.probeOk);
  EXPECT_EQ(d.probeError, std::nullopt);
  EXPECT_TRUE(desktop_voice_check_permission(host).granted);
}

// modules.back() is the visible source, so unloading it removes the microphone while the recording
// is running.
TEST_F(RecorderOnPulse, MicrophoneRemovedWhileRecording) {
  auto modules = server.add_microphone("desk_mic", 440, "Desk Mic");
  server.set_default_source("desk_mic");
  server.wait_for_steady_audio();
  const std::string path = suggested_path();
  ASSERT_TRUE(start(path).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::testing::internal::CaptureStderr();
  server.unload_module(modules.back());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind("Orvane microphone stream error: ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(desktop_voice_status(state)->state, "recording") << "an error changes nothing";
  auto stopped = desktop_voice_stop_recording(state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // 500 ms of mono audio at 48000 Hz is about 24000 samples of 2 bytes each. More than 44 + 20000
  // bytes shows that the samples before the removal stayed in the file.
  EXPECT_GT(stopped->fileSize, 44u + 2u * 10000u) << "what arrived before the removal is kept";
  auto file = read_desktop_audio_file(stopped->filePath, data());
  ASSERT_TRUE(file.ok());
  const Wav wav = parse_wav(*base64_decode(file->data_base64));
  EXPECT_NEAR(testing::dominant_frequency(testing::channel_of(wav.samples, 1, 0), 48000), 440, 5);
}

}  // namespace
}  // namespace tavrix
