#pragma once
// The client's view of the machine's audio devices: the microphones to try, in order, with the
// one way to open each, and the three device commands. Nothing is cached: every call lists the
// devices afresh, so a device plugged in or removed shows at the next call.
//
// All functions are blocking, keep no state and take no lock; they may run on any thread (the
// commands on the event-loop thread, the call's capture on a worker).
#include <functional>
#include <string>
#include <vector>

#include "base/payloads.h"
#include "base/result.h"
#include "media/audio/capture.h"

namespace tavrix {

struct MicrophoneCandidate {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The buffer size is always the capture layer's default.
  audio::SampleFormat sample_format = audio::SampleFormat::I16;
  std::string label;  // "native default; 2ch 48000Hz buffer=default"

  audio::StreamConfig config() const { return {channels, sample_rate}; }
};

// The default input device first, then every other input device whose name differs from all
// names already listed, in the host's order. A listing failure leaves the default alone.
std::vector<audio::DevicePtr> enumerate_input_devices(audio::Host& host);

// The device's display name, or "Microphone" when it cannot be read.
std::string audio_device_name(const audio::Device& device);
// The same for playback devices, with "Speaker" as the fallback.
std::string output_device_name(const audio::Device& device);

// Exactly one candidate, built from the device's default input format, or
// "failed to read default microphone config: {}".
Result<std::vector<MicrophoneCandidate>> default_microphone_candidates(const audio::Device& device);

// The walk over microphones that every opener shares. For each device in order: its name, its
// candidates (a failure to read them becomes the device's line), then try_candidate(device,
// candidate, attempt_lines) for each candidate until one returns true, which ends the walk at
// once. A device whose candidates all failed adds "{name}: {attempt lines joined by " | "}".
// Answers true when a candidate succeeded; otherwise the device lines joined by " | ".
using TryCandidate = std::function<bool(const audio::Device& device, const MicrophoneCandidate& candidate,
                                        std::vector<std::string>& attempt_lines)>;
Result<void> try_microphones(const std::vector<audio::DevicePtr>& devices, const TryCandidate& try_candidate);

// The stream error callbacks: one line on standard error each, nothing else. They run on the
// stream's thread.
void on_livekit_microphone_stream_error(const std::string& error);
void on_voice_stream_error(const std::string& error);
void on_probe_stream_error(const std::string& error);

// Command bodies.
Result<DesktopVoiceDeviceList> desktop_voice_devices(audio::Host& host);
Result<DesktopLiveKitAudioDevices> desktop_livekit_audio_devices(audio::Host& host);
DesktopAudioDiagnostics desktop_audio_diagnostics(audio::Host& host);

}  // namespace tavrix
