#pragma once
// A scriptable audio host behind the capture interface, for tests of the logic above it (device
// order, trials and their texts, the recorder's data path). Each scripted device says what its
// name, tests and default format are, and which builds and plays fail with which text. Streams
// deliver only what a test hands them, on the test's own thread.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/capture.h"

namespace tavrix::testing {

struct FakeDeviceScript {
  std::optional<std::string> name;  // none: the name cannot be read
  bool input = true;
  bool output = false;
  std::optional<audio::SupportedFormat> format = audio::SupportedFormat{1, 48000, audio::SampleFormat::I16};
  std::string format_error = "format unavailable";  // used when `format` is none
  // The n-th build (or play) fails with build_errors[n] when that entry is set.
  std::vector<std::optional<std::string>> build_errors;
  std::vector<std::optional<std::string>> play_errors;
  // What the device saw.
  int builds = 0;
  int plays = 0;
  std::vector<audio::StreamConfig> built_configs;
  std::vector<audio::SampleFormat> built_formats;
};

class FakeStream;

class FakeAudioHost final : public audio::Host {
 public:
  // Adds a device at the end of the listing order; returns its script for further setup.
  FakeDeviceScript& add(FakeDeviceScript script);
  void set_default_input(int index) { default_input_ = index; }
  void set_default_output(int index) { default_output_ = index; }
  // The n-th call of devices() fails with list_errors[n] when that entry is set.
  std::vector<std::optional<std::string>> list_errors;

  audio::DevicePtr default_input_device() override;
  audio::DevicePtr default_output_device() override;
  Result<std::vector<audio::DevicePtr>> devices() override;

  int list_calls() const { return list_calls_; }
  // The streams alive now, oldest first.
  const std::vector<FakeStream*>& live_streams() const { return live_; }

 private:
  friend class FakeStream;
  audio::DevicePtr handle(int index);
  std::vector<std::shared_ptr<FakeDeviceScript>> scripts_;
  int default_input_ = -1;
  int default_output_ = -1;
  int list_calls_ = 0;
  std::vector<FakeStream*> live_;
};

class FakeStream final : public audio::Stream {
 public:
  FakeStream(FakeAudioHost& host, std::shared_ptr<FakeDeviceScript> script, audio::SampleFormat format,
             audio::DataCallback on_data, audio::ErrorCallback on_error);
  ~FakeStream() override;
  Result<void> play() override;

  bool playing() const { return playing_; }
  template <class T>
  void deliver(const std::vector<T>& samples) {
    on_data_(audio::InputBuffer(samples.data(), samples.size(), audio::sample_format_of<T>()));
  }
  void fail(const std::string& description) { on_error_(description); }

 private:
  FakeAudioHost& host_;
  std::shared_ptr<FakeDeviceScript> script_;
  audio::SampleFormat format_;
  audio::DataCallback on_data_;
  audio::ErrorCallback on_error_;
  bool playing_ = false;
};

}  // namespace tavrix::testing
