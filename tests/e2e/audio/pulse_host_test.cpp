// The PulseAudio backend of the capture interface against a real, private PulseAudio server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "e2e/audio/pulse_server.h"
#include "e2e/audio/tone.h"
#include "media/audio/pulse_host.h"

namespace tavrix::audio {
namespace {

using testing::PulseServer;

// Keeps the listing order, which the tests compare with the order in which the server added the
// devices.
std::vector<std::string> names_where(std::vector<DevicePtr>& devices, bool input) {
  std::vector<std::string> out;
  for (auto& d : devices) {
    if ((input ? d->supports_input() : d->supports_output())) out.push_back(d->name().value());
  }
  return out;
}

// Shared between the test thread and the stream callbacks: samples and errors are guarded by the
// mutex, while callbacks is atomic so it can be read without the lock.
struct Capture {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  std::vector<std::string> errors;
  std::atomic<int> callbacks{0};
};

// Opens an I16 stream at the device's default channel count and rate; both callbacks hold
// `capture` by reference, so it must outlive the stream.
Result<std::unique_ptr<Stream>> open_capture(const Device& device, Capture& capture) {
  const auto format = device.default_input_format();
  if (!format) return make_error(format.error());
  return device.build_input_stream(
      StreamConfig{format->channels, format->sample_rate}, SampleFormat::I16,
      [&capture](const InputBuffer& buffer) {
        auto data = buffer.as<std::int16_t>();
        std::lock_guard lock(capture.mutex);
        capture.samples.insert(capture.samples.end(), data.begin(), data.end());
        capture.callbacks++;
      },
      [&capture](const std::string& error) {
        std::lock_guard lock(capture.mutex);
        capture.errors.push_back(error);
      });
}

// The default microphone of a server with the given microphones, settled and ready to record.
DevicePtr settled_default(PulseServer& server, const std::string& name) {
  // A new chain delivers nothing at first, so the server is waited on until every microphone
  // sounds; only then does a fresh PulseHost read the default.
  server.set_default_source(name);
  server.wait_for_steady_audio();
  return PulseHost().default_input_device();
}

TEST(PulseHost, ServerWithoutSourcesHasNoMicrophoneButListsItsSink) {
  PulseServer server;
  server.load_module("module-null-sink", {"sink_name=out", "sink_properties=device.description=Out"});
  // The host is created after the sink is loaded, so its listing includes the sink.
  PulseHost host;
  EXPECT_EQ(host.default_input_device(), nullptr);
  auto devices = host.devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  // The sink's monitor is not a microphone.
  EXPECT_TRUE(names_where(*devices, true).empty());
  EXPECT_EQ(names_where(*devices, false), std::vector<std::string>{"Out"});
  auto out = host.default_output_device();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->name().value(), "Out");
}

TEST(PulseHost, ListsMicrophonesInServerOrderWithDefaultAndFormat) {
  PulseServer server;
  server.add_microphone("mic_a", 440, "Mic A");
  server.add_microphone("mic_b", 660, "Mic B");
  server.set_default_source("mic_b");
  PulseHost host;
  auto devices = host.devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  // Listed in the order they were added, not with the default first.
  EXPECT_EQ(names_where(*devices, true), (std::vector<std::string>{"Mic A", "Mic B"}));
  auto def = host.default_input_device();
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->name().value(), "Mic B");
  auto format = def->default_input_format();
  ASSERT_TRUE(format.ok()) << format.error();
  EXPECT_EQ(format->channels, 1);
  // add_microphone builds mono sources fed at 48 kHz.
  EXPECT_EQ(format->sample_rate, 48000u);
}

TEST(PulseHost, RecordsTheVirtualMicrophonesTone) {
  PulseServer server;
  server.add_microphone("mic_a", 440, "Mic A");
  auto device = settled_default(server, "mic_a");
  ASSERT_NE(device, nullptr);
  Capture capture;
  auto stream = open_capture(*device, capture);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Building a stream alone must start no delivery; 200 ms gives a wrongly started stream time to
  // show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(capture.callbacks.load(), 0) << "a built stream must not deliver before play";
  ASSERT_TRUE((*stream)->play().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Resetting the unique_ptr destroys the stream; the count taken right after must not change in
  // the next 100 ms.
  stream->reset();
  const int callbacks = capture.callbacks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.callbacks.load(), callbacks) << "no callback after the stream is gone";
  // Small fragments: about 10 ms each, so a second brings many callbacks.
  EXPECT_GT(callbacks, 30);
  // 1.2 s of mono audio at 48 kHz is about 57,600 samples, so 40,000 leaves room for start-up
  // delay.
  ASSERT_GT(capture.samples.size(), 40000u);
  const auto signal = testing::channel_of(capture.samples, 1, 0);
  // In a mono stream channel 0 is the whole signal, and its peak must lie within 5 Hz of the 440
  // Hz fed in.
  EXPECT_NEAR(testing::dominant_frequency(signal, 48000), 440, 5);
  EXPECT_TRUE(capture.errors.empty());
}

TEST(PulseHost, RemovedSourceIsReportedNotMoved) {
  PulseServer server;
  // The last module id is mic_a's remap source, so unloading it removes the source while the chain
  // feeding it stays loaded.
  auto modules = server.add_microphone("mic_a", 440, "Mic A");
  server.add_microphone("mic_b", 880, "Mic B");
  auto device = settled_default(server, "mic_a");
  ASSERT_NE(device, nullptr);
  Capture capture;
  auto stream = open_capture(*device, capture);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_GT(capture.callbacks.load(), 0);
  server.unload_module(modules.back());
  // Polls for up to 5 s, reading the error list only under the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lock(capture.mutex);
      if (!capture.errors.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "removal was not reported";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The sample count must not grow after the error has been reported.
  const std::size_t before = capture.samples.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.errors.size(), 1u);
    // Not moved to Mic B: nothing arrives any more.
    EXPECT_EQ(capture.samples.size(), before);
  }
  stream->reset();
}

TEST(PulseHost, BuildOnAVanishedSourceFailsWithText) {
  PulseServer server;
  auto modules = server.add_microphone("mic_a", 440, "Mic A");
  PulseHost host;
  auto devices = host.devices();
  ASSERT_TRUE(devices.ok());
  // The list was taken before the source went away, so every input device in it now names a source
  // that is gone.
  server.unload_module(modules.back());
  for (auto& d : *devices) {
    if (!d->supports_input()) continue;
    Capture capture;
    auto stream = open_capture(*d, capture);
    ASSERT_FALSE(stream.ok());
    EXPECT_NE(stream.error().find("cannot connect to the device: "), std::string::npos) << stream.error();
  }
}

TEST(PulseHost, DeviceFormatsMapToTheCaptureTypes) {
  PulseServer server;
  // Each case adds a microphone whose pacing sink uses the given server format; the device's
  // default format must map to the capture type, e.g. s24le to I32 and alaw to I16.
  const std::pair<const char*, SampleFormat> cases[] = {
      {"s16le", SampleFormat::I16}, {"s16be", SampleFormat::I16},   {"float32le", SampleFormat::F32},
      {"s32le", SampleFormat::I32}, {"s24le", SampleFormat::I32},   {"s24-32le", SampleFormat::I32},
      {"u8", SampleFormat::U8},     {"alaw", SampleFormat::I16},
  };
  for (const auto& [format, expected] : cases) {
    const std::string name = std::string("m_") + format;
    server.add_microphone(name, 440, name, format);
    server.set_default_source(name);
    // A fresh host per case reads the default just set.
    auto device = PulseHost().default_input_device();
    ASSERT_NE(device, nullptr) << format;
    auto got = device->default_input_format();
    ASSERT_TRUE(got.ok()) << format;
    EXPECT_EQ(got->sample_format, expected) << format;
  }
  // The server offers no 64-bit or 8-bit signed stream.
  auto device = PulseHost().default_input_device();
  // The device here is the last default set, m_alaw.
  auto stream = device->build_input_stream(StreamConfig{1, 48000}, SampleFormat::I64,
                                           [](const InputBuffer&) {}, [](const std::string&) {});
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), "sample format i64 is not offered by the audio server");
}

TEST(PulseHost, NoServerMeansListingErrorAndNoDefaults) {
  // A socket path that does not exist makes every connection fail; setenv with overwrite replaces
  // any value a PulseServer set earlier in the process.
  setenv("PULSE_SERVER", "unix:/nonexistent/tavrix/native", 1);
  PulseHost host;
  EXPECT_EQ(host.default_input_device(), nullptr);
  EXPECT_EQ(host.default_output_device(), nullptr);
  auto devices = host.devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_NE(devices.error().find("cannot reach the audio server: "), std::string::npos);
}

}  // namespace
}  // namespace tavrix::audio
