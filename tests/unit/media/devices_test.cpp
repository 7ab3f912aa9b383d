/*
 * Checks the device lists and the microphone probe built on an audio host, using FakeAudioHost so
 * that every name, default, format and failure is scripted. mic and speaker build input-only and
 * output-only scripts, and names turns a device list into the names the code under test shows. The
 * tests pin how input devices are ordered and deduplicated, the single default-format candidate,
 * the lists sent to the page with their ids, indexes and defaults, and the diagnostics report with
 * its probe texts.
 */
#include <gtest/gtest.h>

#include "media/devices.h"
#include "unit/media/fake_audio_host.h"

namespace tavrix {
namespace {

using audio::SampleFormat;
using testing::FakeAudioHost;
using testing::FakeDeviceScript;

// Builds an input-only device with a readable 16-bit format; a nullopt name makes the name
// unreadable.
FakeDeviceScript mic(std::optional<std::string> name, std::uint16_t channels = 1,
                     std::uint32_t rate = 48000) {
  FakeDeviceScript d;
  d.name = std::move(name);
  d.format = audio::SupportedFormat{channels, rate, SampleFormat::I16};
  return d;
}

// Builds an output-only device and leaves the script's default format as is.
FakeDeviceScript speaker(std::optional<std::string> name) {
  FakeDeviceScript d;
  d.name = std::move(name);
  d.input = false;
  d.output = true;
  return d;
}

std::vector<std::string> names(const std::vector<audio::DevicePtr>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(audio_device_name(*d));
  return out;
}

TEST(EnumerateInputDevices, DefaultFirstThenOthersWithoutRepeatedNames) {
  struct Case {
    const char* what;
    std::vector<FakeDeviceScript> devices;
    // default_input is an index into devices, -1 for none. list_errors scripts failures of
    // successive devices() calls.
    int default_input;
    std::vector<std::optional<std::string>> list_errors;
    std::vector<std::string> expected;
  };
  // In the default-winning case the default at index 2 goes first, and the Twin at index 0 is
  // dropped as a repeat. Unreadable names are shown as Microphone, so they repeat the real
  // Microphone and all three become one entry. When the listing fails only the default is left, or
  // nothing if there is no default.
  const std::vector<Case> cases = {
      {"no device", {}, -1, {}, {}},
      {"default moves to the front",
       {mic("A"), mic("B"), speaker("S")}, 1, {}, {"B", "A"}},
      {"same name collapses to the first, the default winning",
       {mic("Twin"), mic("Other"), mic("Twin")}, 2, {}, {"Twin", "Other"}},
      {"unreadable names collapse to one Microphone",
       {mic(std::nullopt), mic(std::nullopt), mic("Microphone")}, -1, {}, {"Microphone"}},
      {"a listing failure leaves the default alone",
       {mic("A"), mic("B")}, 1, {std::string("boom")}, {"B"}},
      {"a listing failure without default gives nothing",
       {mic("A")}, -1, {std::string("boom")}, {}},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    for (const auto& d : c.devices) host.add(d);
    host.set_default_input(c.default_input);
    host.list_errors = c.list_errors;
    EXPECT_EQ(names(enumerate_input_devices(host)), c.expected) << c.what;
  }
}

// The candidate copies the device's default format, here 2 channels at 44100 Hz with float
// samples, and its label names that format with the default buffer. A device that cannot report a
// format yields its error text behind the config-failure prefix.
TEST(DefaultMicrophoneCandidates, OneCandidateFromTheDefaultFormatOrTheText) {
  FakeAudioHost host;
  auto& stereo = host.add(mic("A", 2, 44100));
  stereo.format->sample_format = SampleFormat::F32;
  auto& broken = host.add(mic("B"));
  broken.format.reset();
  broken.format_error = "device gone";
  auto devices = host.devices();
  auto first = default_microphone_candidates(*(*devices)[0]);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].channels, 2);
  EXPECT_EQ((*first)[0].sample_rate, 44100u);
  EXPECT_EQ((*first)[0].sample_format, SampleFormat::F32);
  EXPECT_EQ((*first)[0].label, "native default; 2ch 44100Hz buffer=default");
  auto second = default_microphone_candidates(*(*devices)[1]);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "failed to read default microphone config: device gone");
}

// Unlike the enumeration, this list keeps every input in listing order, repeats included, and
// skips the speaker. isDefault compares names, so both entries named Twin are marked although only
// index 3 is the default. The unnamed input is shown as Microphone, and that shown name is also
// its id.
TEST(DesktopVoiceDevices, EveryInputInOrderWithDefaultMarkedByName) {
  FakeAudioHost host;
  host.add(mic("Twin"));
  host.add(speaker("S"));
  host.add(mic(std::nullopt));
  host.add(mic("Twin"));
  host.set_default_input(3);
  auto list = desktop_voice_devices(host);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->devices.size(), 3u);
  EXPECT_EQ(list->devices[0].id, "Twin");
  EXPECT_EQ(list->devices[0].name, "Twin");
  EXPECT_TRUE(list->devices[0].isDefault);
  EXPECT_EQ(list->devices[1].id, "Microphone");
  EXPECT_FALSE(list->devices[1].isDefault);
  EXPECT_TRUE(list->devices[2].isDefault);

  // No devices gives an empty list, while a failed listing is an error.
  FakeAudioHost none;
  auto empty = desktop_voice_devices(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->devices.empty());

  FakeAudioHost failing;
  failing.list_errors = {std::string("no server")};
  auto failed = desktop_voice_devices(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to enumerate microphones: no server");
}

// Indexes start at zero within each list, not at the host's position: M2 is the host's third
// device but microphone 1. An unreadable speaker name becomes Speaker. Each list takes one
// devices() call, two in all, so the first scripted failure hits the microphones and the second
// hits the speakers.
TEST(DesktopLiveKitAudioDevices, IndexesCountWithinEachListAndFailuresNameTheList) {
  auto make = [](FakeAudioHost& host) {
    host.add(mic("M1"));
    host.add(speaker(std::nullopt));
    host.add(mic("M2"));
    host.add(speaker("S2"));
  };
  FakeAudioHost host;
  make(host);
  auto all = desktop_livekit_audio_devices(host);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->microphones.size(), 2u);
  EXPECT_EQ(all->microphones[1].id, "M2");
  EXPECT_EQ(all->microphones[1].index, 1u);
  ASSERT_EQ(all->speakers.size(), 2u);
  EXPECT_EQ(all->speakers[0].name, "Speaker");
  EXPECT_EQ(all->speakers[0].index, 0u);
  EXPECT_EQ(all->speakers[1].id, "S2");
  EXPECT_EQ(all->speakers[1].index, 1u);
  EXPECT_EQ(host.list_calls(), 2);

  FakeAudioHost mics_fail;
  make(mics_fail);
  mics_fail.list_errors = {std::string("mics broke")};
  EXPECT_EQ(desktop_livekit_audio_devices(mics_fail).error(), "failed to enumerate microphones: mics broke");
  FakeAudioHost speakers_fail;
  make(speakers_fail);
  speakers_fail.list_errors = {std::nullopt, std::string("speakers broke")};
  EXPECT_EQ(desktop_livekit_audio_devices(speakers_fail).error(),
            "failed to enumerate speakers: speakers broke");
}

// Without any input device the probe fails with its own text, while the output side is still
// reported.
TEST(DesktopAudioDiagnostics, NoInputDevice) {
  FakeAudioHost host;
  host.add(speaker("Out"));
  host.set_default_output(0);
  const auto d = desktop_audio_diagnostics(host);
  EXPECT_EQ(d.defaultInput, std::nullopt);
  EXPECT_TRUE(d.inputDevices.empty());
  EXPECT_EQ(d.defaultOutput, std::optional<std::string>("Out"));
  EXPECT_EQ(d.outputDevices, std::vector<std::string>{"Out"});
  EXPECT_FALSE(d.probeOk);
  EXPECT_EQ(d.probeError, std::optional<std::string>("microphone not found"));
}

TEST(DesktopAudioDiagnostics, ProbeTexts) {
  {
    // The default cannot report a format but the second opens: success, nothing reported.
    FakeAudioHost host;
    auto& a = host.add(mic("Mic A"));
    a.format.reset();
    host.add(mic("Mic B"));
    host.set_default_input(0);
    const auto d = desktop_audio_diagnostics(host);
    EXPECT_TRUE(d.probeOk);
    EXPECT_EQ(d.probeError, std::nullopt);
    EXPECT_TRUE(host.live_streams().empty()) << "the probe stream is closed at once";
  }
  {
    // Every microphone fails: the label stands twice in an attempt line.
    FakeAudioHost host;
    // Mic A builds but fails to play, and Mic B has no format. The entries follow device order,
    // each starts with the device name, and they are joined by ' | '.
    auto& a = host.add(mic("Mic A", 1, 48000));
    a.play_errors = {std::string("device busy")};
    auto& b = host.add(mic("Mic B"));
    b.format.reset();
    b.format_error = "no format";
    host.set_default_input(0);
    const auto d = desktop_audio_diagnostics(host);
    EXPECT_FALSE(d.probeOk);
    EXPECT_EQ(d.probeError,
              std::optional<std::string>(
                  "Mic A: native default; 1ch 48000Hz buffer=default: failed to start microphone "
                  "probe stream (native default; 1ch 48000Hz buffer=default): device busy | Mic B: "
                  "failed to read default microphone config: no format"));
    EXPECT_EQ(a.builds, 1) << "one attempt per candidate, no retry";
  }
  {
    // No default input is set here, yet the only microphone is still probed. A build failure has
    // its own text, distinct from a play failure.
    FakeAudioHost host;
    auto& a = host.add(mic("Solo", 2, 44100));
    a.build_errors = {std::string("bad config")};
    const auto d = desktop_audio_diagnostics(host);
    EXPECT_EQ(d.probeError,
              std::optional<std::string>(
                  "Solo: native default; 2ch 44100Hz buffer=default: failed to build microphone "
                  "probe stream (native default; 2ch 44100Hz buffer=default): bad config"));
  }
}

// Every scripted listing fails, so both device lists are empty. The defaults are still named, the
// unreadable output as Speaker, and the probe of the default microphone succeeds.
TEST(DesktopAudioDiagnostics, ListingFailureStillProbesTheDefault) {
  FakeAudioHost host;
  host.add(mic("Mic A"));
  host.add(speaker(std::nullopt));
  host.set_default_input(0);
  host.set_default_output(1);
  host.list_errors = {std::string("x"), std::string("x"), std::string("x")};
  const auto d = desktop_audio_diagnostics(host);
  EXPECT_EQ(d.defaultInput, std::optional<std::string>("Mic A"));
  EXPECT_EQ(d.defaultOutput, std::optional<std::string>("Speaker"));
  EXPECT_TRUE(d.inputDevices.empty());
  EXPECT_TRUE(d.outputDevices.empty());
  EXPECT_TRUE(d.probeOk);
}

}  // namespace
}  // namespace tavrix
