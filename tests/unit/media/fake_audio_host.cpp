/*
 * Implements the scriptable host. Each added script is kept behind a shared pointer, and every
 * device handle the host gives out is a fresh FakeDevice over that same script, so counts and
 * recorded configs land where the test reads them. Builds, plays and listings count their calls
 * and fail when the scripted table has an entry at that call's position. Streams register with
 * their host while alive, which lets tests find the newest stream and check that streams were
 * closed.
 */
#include "unit/media/fake_audio_host.h"

#include <algorithm>

namespace tavrix::testing {
namespace {

// Returns entry n of the table, or none when n is out of range or the entry is unset. The tables
// are thus indexed by call number from 0, and calls beyond the table succeed.
std::optional<std::string> scripted(const std::vector<std::optional<std::string>>& table, int n) {
  if (n < 0 || static_cast<std::size_t>(n) >= table.size()) return std::nullopt;
  return table[static_cast<std::size_t>(n)];
}

class FakeDevice final : public audio::Device {
 public:
  FakeDevice(FakeAudioHost& host, std::shared_ptr<FakeDeviceScript> script)
      : host_(host), script_(std::move(script)) {}

  Result<std::string> name() const override {
    if (!script_->name) return make_error("name unavailable");
    return *script_->name;
  }
  bool supports_input() const override { return script_->input; }
  bool supports_output() const override { return script_->output; }
  Result<audio::SupportedFormat> default_input_format() const override {
    if (!script_->format) return make_error(script_->format_error);
    return *script_->format;
  }
  Result<std::unique_ptr<audio::Stream>> build_input_stream(const audio::StreamConfig& config,
                                                            audio::SampleFormat format,
                                                            audio::DataCallback on_data,
                                                            audio::ErrorCallback on_error) const override {
    // The call is counted and its config and format recorded before the scripted failure is
    // checked, so tests can see failed builds too.
    const int n = script_->builds++;
    script_->built_configs.push_back(config);
    script_->built_formats.push_back(format);
    if (auto error = scripted(script_->build_errors, n)) return make_error(*error);
    return std::unique_ptr<audio::Stream>(
        new FakeStream(host_, script_, format, std::move(on_data), std::move(on_error)));
  }

 private:
  FakeAudioHost& host_;
  std::shared_ptr<FakeDeviceScript> script_;
};

}  // namespace

// Scripts are held by shared pointer, so the returned reference stays valid while later adds grow
// the vector. Tests rely on this when they keep one script and go on adding devices.
FakeDeviceScript& FakeAudioHost::add(FakeDeviceScript script) {
  scripts_.push_back(std::make_shared<FakeDeviceScript>(std::move(script)));
  return *scripts_.back();
}

// An index of -1, the default until set, or any index past the end gives no device.
audio::DevicePtr FakeAudioHost::handle(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= scripts_.size()) return nullptr;
  return std::make_unique<FakeDevice>(*this, scripts_[static_cast<std::size_t>(index)]);
}

audio::DevicePtr FakeAudioHost::default_input_device() { return handle(default_input_); }
audio::DevicePtr FakeAudioHost::default_output_device() { return handle(default_output_); }

Result<std::vector<audio::DevicePtr>> FakeAudioHost::devices() {
  // The call counter is bumped whether or not this call fails.
  if (auto error = scripted(list_errors, list_calls_++)) return make_error(*error);
  std::vector<audio::DevicePtr> out;
  for (std::size_t i = 0; i < scripts_.size(); ++i) out.push_back(handle(static_cast<int>(i)));
  return out;
}

FakeStream::FakeStream(FakeAudioHost& host, std::shared_ptr<FakeDeviceScript> script,
                       audio::SampleFormat format, audio::DataCallback on_data,
                       audio::ErrorCallback on_error)
    : host_(host), script_(std::move(script)), format_(format), on_data_(std::move(on_data)),
      on_error_(std::move(on_error)) {
  // The stream joins the live list here and leaves it in the destructor, so live_streams holds the
  // fake streams not yet destroyed.
  host_.live_.push_back(this);
}

FakeStream::~FakeStream() {
  host_.live_.erase(std::remove(host_.live_.begin(), host_.live_.end(), this), host_.live_.end());
}

Result<void> FakeStream::play() {
  // playing_ turns on only when the scripted play succeeds.
  const int n = script_->plays++;
  if (auto error = scripted(script_->play_errors, n)) return make_error(*error);
  playing_ = true;
  return ok_result();
}

}  // namespace tavrix::testing
