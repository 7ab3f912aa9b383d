#pragma once
// The capture interface over a PulseAudio server (which PipeWire also serves), through libpulse.
//
// - The host keeps nothing: every call opens a short connection to the server (PULSE_SERVER or
//   the user's default), asks, and closes it, so a device plugged in or removed shows at once.
//   No server is ever spawned: without one, listing fails and there are no default devices.
// - Capture devices are the server's sources except the monitors of its sinks (those replay what
//   is played, they are no microphones) and sources whose active port is unplugged; playback
//   devices are its sinks. Listing order: sources, then sinks, each in the server's order.
//   A device's name is the server's description of it.
// - Each input stream owns a threaded mainloop, that is one thread, on which its callbacks run.
//   The stream asks for 10 ms fragments, the source's own channel map, and is pinned to its
//   source: when the source goes away the error callback is told instead of the stream being
//   moved silently to another device. A lost server connection is reported the same way.
#include "media/audio/capture.h"

namespace tavrix::audio {

class PulseHost final : public Host {
 public:
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  Result<std::vector<DevicePtr>> devices() override;
};

}  // namespace tavrix::audio
