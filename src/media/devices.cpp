/*
 * Lists the host's audio devices and opens microphones, for the device commands and for the call's
 * capture. enumerate_input_devices builds an ordered input list with duplicate names removed.
 * try_microphones walks that list: it asks default_microphone_candidates for each device's single
 * default-format candidate and hands each candidate to an opener supplied by the caller, which
 * records why an attempt failed. The diagnostics command reuses that walk with a probe opener that
 * builds a silent stream, starts it and drops it. The two listing commands turn a listing failure
 * into an error result, while diagnostics turn it into an empty list.
 */
#include "media/devices.h"

#include <cstdio>
#include <optional>

#include "media/consent.h"

namespace tavrix {
namespace {

// Puts the separator only between parts, so {"a","b"} with " | " gives "a | b", one part gives
// that part alone, and an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// One write, so that lines from several streams do not interleave.
void print_error_line(const char* prefix, const std::string& error) {
  // Building the whole line first is what lets a single fwrite carry it; the flush makes it
  // visible at once whatever buffering stderr has.
  const std::string line = prefix + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Uses the same fallback as the listings, so a nameless default reads "Microphone" just like a
// nameless listed device, and the two compare equal.
std::optional<std::string> default_input_name(audio::Host& host) {
  auto device = host.default_input_device();
  if (!device) return std::nullopt;
  return audio_device_name(*device);
}

// The probe: one opening per candidate, no retry and no pause; the first stream that starts
// ends it.
std::optional<std::string> probe_microphones(audio::Host& host) {
  auto devices = enumerate_input_devices(host);
  // With no input device at all, the probe reports this text instead of the empty joined string
  // try_microphones would give.
  if (devices.empty()) return std::string("microphone not found");
  auto probed = try_microphones(devices, [](const audio::Device& device,
                                            const MicrophoneCandidate& candidate,
                                            std::vector<std::string>& attempt_lines) {
    // The data callback discards every buffer: the probe only checks that a stream can be built
    // and started.
    auto stream = device.build_input_stream(candidate.config(), candidate.sample_format,
                                            [](const audio::InputBuffer&) {}, on_probe_stream_error);
    std::string message;
    if (!stream) {
      message = "failed to build microphone probe stream (" + candidate.label + "): " + stream.error();
    } else if (auto played = (*stream)->play(); !played) {
      // Releases the built but unstarted stream before the next candidate tries the device.
      stream->reset();
      message = "failed to start microphone probe stream (" + candidate.label + "): " + played.error();
    } else {
      return true;  // the stream closes here, without waiting for audio
    }
    attempt_lines.push_back(candidate.label + ": " + message);
    return false;
  });
  // Success maps to no error text, which is what diagnostics turn into probeOk.
  if (probed) return std::nullopt;
  return probed.error();
}

}  // namespace

std::string audio_device_name(const audio::Device& device) {
  auto name = device.name();
  // Several unnamed devices all get this same name, so enumerate_input_devices keeps only the
  // first of them.
  return name ? *name : std::string("Microphone");
}

std::string output_device_name(const audio::Device& device) {
  auto name = device.name();
  return name ? *name : std::string("Speaker");
}

std::vector<audio::DevicePtr> enumerate_input_devices(audio::Host& host) {
  std::vector<audio::DevicePtr> out;
  // The default goes in before the listing is read, so a listing failure still gives a one-device
  // list, and the default's listed copy is later dropped as a duplicate name.
  if (auto device = host.default_input_device()) out.push_back(std::move(device));
  auto listed = host.devices();
  if (!listed) return out;
  for (auto& device : *listed) {
    if (!device->supports_input()) continue;
    // Deduplication is by display name, through a linear scan of what is already kept: two
    // identical headsets with one name give only the first.
    const std::string name = audio_device_name(*device);
    bool seen = false;
    for (const auto& kept : out) {
      if (audio_device_name(*kept) == name) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(std::move(device));
  }
  return out;
}

Result<void> try_microphones(const std::vector<audio::DevicePtr>& devices,
                             const TryCandidate& try_candidate) {
  std::vector<std::string> device_lines;
  for (const auto& device : devices) {
    const std::string name = audio_device_name(*device);
    // A device whose default format cannot be read still produces a line, made from its error
    // text, and the walk moves to the next device.
    auto candidates = default_microphone_candidates(*device);
    if (!candidates) {
      device_lines.push_back(name + ": " + candidates.error());
      continue;
    }
    // Attempt lines are kept per device, so each device line shows only its own failures.
    std::vector<std::string> attempt_lines;
    for (const auto& candidate : *candidates) {
      // The first success returns at once, and the failure lines gathered so far are discarded.
      if (try_candidate(*device, candidate, attempt_lines)) return ok_result();
    }
    device_lines.push_back(name + ": " + join(attempt_lines, " | "));
  }
  // E.g. two failing devices give "Mic A: {label}: {message} | Mic B: failed to read default
  // microphone config: {error}".
  return make_error(join(device_lines, " | "));
}

Result<std::vector<MicrophoneCandidate>> default_microphone_candidates(const audio::Device& device) {
  auto format = device.default_input_format();
  if (!format) return make_error("failed to read default microphone config: " + format.error());
  MicrophoneCandidate candidate;
  candidate.channels = format->channels;
  candidate.sample_rate = format->sample_rate;
  candidate.sample_format = format->sample_format;
  // The label is how attempt lines and error texts name this candidate.
  candidate.label = "native default; " + std::to_string(format->channels) + "ch " +
                    std::to_string(format->sample_rate) + "Hz buffer=default";
  return std::vector<MicrophoneCandidate>{std::move(candidate)};
}

void on_livekit_microphone_stream_error(const std::string& error) {
  print_error_line("Orvane LiveKit microphone stream error: ", error);
}

void on_voice_stream_error(const std::string& error) {
  print_error_line("Orvane microphone stream error: ", error);
}

void on_probe_stream_error(const std::string& error) {
  print_error_line("Orvane microphone probe error: ", error);
}

Result<DesktopVoiceDeviceList> desktop_voice_devices(audio::Host& host) {
  // The default name is read once, before the listing; marking goes by name equality, so every
  // listed device that shares that name is marked as default.
  const auto default_name = default_input_name(host);
  auto listed = host.devices();
  if (!listed) return make_error("failed to enumerate microphones: " + listed.error());
  DesktopVoiceDeviceList list;
  for (const auto& device : *listed) {
    if (!device->supports_input()) continue;
    const std::string name = audio_device_name(*device);
    // The name fills both of the first two fields; unlike enumerate_input_devices, this listing
    // keeps duplicate names.
    list.devices.push_back({name, name, default_name && *default_name == name});
  }
  return list;
}

Result<DesktopLiveKitAudioDevices> desktop_livekit_audio_devices(audio::Host& host) {
  DesktopLiveKitAudioDevices out;
  auto listed = host.devices();
  if (!listed) return make_error("failed to enumerate microphones: " + listed.error());
  for (const auto& device : *listed) {
    if (!device->supports_input()) continue;
    const std::string name = audio_device_name(*device);
    // The third field is the entry's position, read before the push: 0, 1, 2 in host order.
    out.microphones.push_back({name, name, out.microphones.size()});
  }
  // Listed a second time, as the speakers are their own question to the host.
  listed = host.devices();
  if (!listed) return make_error("failed to enumerate speakers: " + listed.error());
  for (const auto& device : *listed) {
    if (!device->supports_output()) continue;
    const std::string name = output_device_name(*device);
    out.speakers.push_back({name, name, out.speakers.size()});
  }
  return out;
}

DesktopAudioDiagnostics desktop_audio_diagnostics(audio::Host& host) {
  // The consent request comes first, so the listings and the probe below run after it.
  request_windows_microphone_access();
  DesktopAudioDiagnostics out;
  out.defaultInput = default_input_name(host);
  // A failed listing leaves the list empty instead of failing the command, because diagnostics
  // always return a value.
  if (auto listed = host.devices()) {
    for (const auto& device : *listed) {
      if (device->supports_input()) out.inputDevices.push_back(audio_device_name(*device));
    }
  }
  if (auto device = host.default_output_device()) out.defaultOutput = output_device_name(*device);
  if (auto listed = host.devices()) {
    for (const auto& device : *listed) {
      if (device->supports_output()) out.outputDevices.push_back(output_device_name(*device));
    }
  }
  // The probe builds and starts real streams, and it runs only after all the listings are taken.
  out.probeError = probe_microphones(host);
  // probeOk is true exactly when the probe found a candidate that started.
  out.probeOk = !out.probeError.has_value();
  return out;
}

}  // namespace tavrix
