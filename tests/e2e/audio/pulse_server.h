#pragma once
// A private PulseAudio server for one test process, with virtual microphones built from stock
// modules. The server lives in its own temporary folder, listens on a private socket, and is
// stopped by its process id when the object goes away. PULSE_SERVER points this process at it.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrix::testing {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Runs pactl against this server; throws std::runtime_error when it fails.
  std::string pactl(const std::vector<std::string>& args) const;
  int load_module(const std::string& module, const std::vector<std::string>& args) const;
  void unload_module(int id) const;

  // A steadily paced mono microphone playing a sine tone, built of null sinks, a sine player, a
  // loopback and a remap source on a monitor; the only new capture device is the microphone
  // itself (the helper sinks show as playback devices named after it). Returns the modules, the
  // visible source last.
  // `format` is the server's sample format of the microphone (s16le, float32le, s32le, u8, ...).
  std::vector<int> add_microphone(const std::string& name, double frequency,
                                  const std::string& description,
                                  const std::string& format = "s16le") const;
  // An N-channel microphone whose channel i carries frequencies[i].
  std::vector<int> add_multichannel_microphone(const std::string& name,
                                               const std::vector<double>& frequencies,
                                               const std::string& description) const;
  void set_default_source(const std::string& name) const;
  // New microphones deliver only after a settling time: returns when every microphone added so
  // far delivers its tone (call once after adding them).
  void wait_for_steady_audio() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void add_tone(std::vector<int>& modules, const std::string& name, double frequency,
                const std::string& sink) const;
  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;
  mutable std::vector<std::string> microphones_;
};

}  // namespace tavrix::testing
