/*
 * Implements the audio capture interface on a PulseAudio server. Device lists and defaults come
 * from a QueryConnection, a short blocking exchange on a private mainloop opened per call, whose
 * results are copied into DeviceInfo snapshots so a PulseDevice answers later questions without
 * the server. Opening a capture stream builds a PulseStream that owns its own threaded mainloop,
 * context and record stream. The stream is connected corked under the loop lock, and play()
 * uncorks it. From then on, on_read hands each fragment to the data callback on the loop's thread,
 * and a failure goes once to the error callback.
 */
#include "media/audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace tavrix::audio {
namespace {

// Names the server shows for this client's connections and for the capture stream.
constexpr const char* kClientName = "Orvane";
constexpr const char* kStreamName = "Orvane microphone";
// Ten milliseconds in PulseAudio's microsecond unit; open turns it into the record fragment size
// in bytes.
constexpr pa_usec_t kFragmentUsec = 10'000;

std::string pulse_error_text(int error) { return pa_strerror(error); }

// What a listing learned of one device; a Device keeps it so that later questions need no server.
struct DeviceInfo {
  bool is_source = false;
  std::string server_name;  // the server's key for the device
  std::string description;  // its display name
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
};

// Maps a device's native format to the sample type reported by default_input_format, or none when
// the server format has no counterpart here. A-law and μ-law devices are offered as 16-bit
// integers.
std::optional<SampleFormat> capture_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    // 24-bit sources are widened by the server; the upper bits are what counts.
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I32;
    default: return std::nullopt;
  }
}

// The server format a stream is opened with for a requested sample type; only U8, I16, I32 and F32
// have one, and the others make open fail.
std::optional<pa_sample_format_t> server_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// A short synchronous conversation with the server on a private, unthreaded mainloop.
class QueryConnection {
 public:
  // Connects and then blocks, one mainloop iteration at a time, until the context is ready or has
  // failed; on failure ready() stays false and error() says why.
  QueryConnection() {
    loop_ = pa_mainloop_new();
    if (!loop_) {
      error_ = "cannot create an audio server connection";
      return;
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    if (!context_) {
      error_ = "cannot create an audio server connection";
      return;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      fail_from_context();
      return;
    }
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        fail_from_context();
        return;
      }
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
        error_ = "the audio server connection was interrupted";
        return;
      }
    }
    ready_ = true;
  }

  ~QueryConnection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  QueryConnection(const QueryConnection&) = delete;
  QueryConnection& operator=(const QueryConnection&) = delete;

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  pa_context* context() { return context_; }

  // Runs the operation to its end; false (with error()) when it could not be run.
  bool run(pa_operation* op) {
    if (!op) {
      fail_from_context();
      return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) fail_from_context();
    return done;
  }

 private:
  void fail_from_context() {
    ready_ = false;
    error_ = "cannot reach the audio server: " + pulse_error_text(pa_context_errno(context_));
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::string error_;
};

struct ServerDefaults {
  std::string source;
  std::string sink;
};

// Fills defaults from the server-info reply; a name the server leaves null stays empty, which
// callers read as no default.
std::optional<ServerDefaults> read_defaults(QueryConnection& connection) {
  ServerDefaults defaults;
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* out = static_cast<ServerDefaults*>(userdata);
    if (!info) return;
    if (info->default_source_name) out->source = info->default_source_name;
    if (info->default_sink_name) out->sink = info->default_sink_name;
  };
  if (!connection.run(pa_context_get_server_info(connection.context(), on_info, &defaults))) {
    return std::nullopt;
  }
  return defaults;
}

// Leaves out devices behind an unplugged port and, for sources, any monitor of a sink, so only
// real capture or playback devices are listed.
template <class Info>
bool is_listed(const Info& info) {
  // An unplugged jack is no active device.
  if (info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO) return false;
  if constexpr (std::is_same_v<Info, pa_source_info>) {
    return info.monitor_of_sink == PA_INVALID_INDEX;
  }
  return true;
}

template <class Info>
struct Listing {
  std::vector<DeviceInfo> devices;
  bool failed = false;

  // Called once per device with eol 0, then once with eol greater than 0 at the end of the list; a
  // negative eol marks a failed listing, and no device is added on that call.
  static void on_item(pa_context*, const Info* info, int eol, void* userdata) {
    auto* l = static_cast<Listing*>(userdata);
    if (eol < 0) l->failed = true;
    if (eol != 0 || !info || !is_listed(*info)) return;
    DeviceInfo d;
    d.is_source = std::is_same_v<Info, pa_source_info>;
    d.server_name = info->name ? info->name : "";
    d.description = info->description ? info->description : "";
    d.sample_spec = info->sample_spec;
    d.map = info->channel_map;
    l->devices.push_back(std::move(d));
  }
};

// Appends to out only when the whole listing succeeded, so a failed listing never leaves half a
// list behind.
template <class Info, class Request>
bool list_into(QueryConnection& connection, Request request, std::vector<DeviceInfo>& out) {
  Listing<Info> listing;
  if (!connection.run(request(connection.context(), &Listing<Info>::on_item, &listing)) ||
      listing.failed) {
    return false;
  }
  for (auto& d : listing.devices) out.push_back(std::move(d));
  return true;
}

bool list_sources(QueryConnection& connection, std::vector<DeviceInfo>& out) {
  return list_into<pa_source_info>(connection, &pa_context_get_source_info_list, out);
}

bool list_sinks(QueryConnection& connection, std::vector<DeviceInfo>& out) {
  return list_into<pa_sink_info>(connection, &pa_context_get_sink_info_list, out);
}

// ---- the input stream ----

class PulseStream final : public Stream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error, SampleFormat format)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        sample_size_(sample_size(format)), format_(format) {}

  // Tears down whatever open got as far as building. Callbacks are cleared under the lock so none
  // can reach this object while it is released, and the thread is stopped only after the lock is
  // given up.
  ~PulseStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      // Disconnecting fails only for a stream that is already dead; either way it is released.
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    // Joins the stream's thread: no callback runs after this.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // The callbacks must stay unused until the stream is connected. A failure here returns an error,
  // and any loop or context already made is released by the destructor.
  Result<void> open(const DeviceInfo& device, const StreamConfig& config) {
    const auto server_format = server_format_of(format_);
    if (!server_format) {
      return make_error(std::string("sample format ") + sample_format_name(format_) +
                        " is not offered by the audio server");
    }
    pa_sample_spec sample_spec{};
    sample_spec.format = *server_format;
    sample_spec.rate = config.sample_rate;
    sample_spec.channels = static_cast<std::uint8_t>(config.channels);
    // Checks the unnarrowed count: 258 channels would wrap to 2 in the spec, but config.channels
    // rejects it, as it does 0.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
      return make_error("unsupported stream configuration: " + std::to_string(config.channels) +
                        " channels at " + std::to_string(config.sample_rate) + " Hz");
    }
    // Keeps the device's own channel layout when it has the requested count; for example, a stereo
    // device opened with one channel gets the default mono map.
    pa_channel_map map = device.map;
    if (map.channels != sample_spec.channels || !pa_channel_map_valid(&map)) {
      pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }

    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return make_error("cannot create the audio thread");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return make_error("cannot create an audio server connection");
    pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return context_error("cannot reach the audio server: ");
    }
    // Locked before the thread starts, so no context callback can run until connect_locked waits
    // and thereby lets go of the lock.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return make_error("cannot start the audio thread");
    }
    Result<void> result = connect_locked(device, sample_spec, map);
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

  Result<void> play() override {
    pa_threaded_mainloop_lock(loop_);
    Result<void> result = play_locked();
    pa_threaded_mainloop_unlock(loop_);
    return result;
  }

 private:
  // Runs with the loop lock held; each wait gives up the lock until on_context_state or
  // on_stream_state signals a change of state.
  Result<void> connect_locked(const DeviceInfo& device, const pa_sample_spec& sample_spec,
                              const pa_channel_map& map) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return context_error("cannot reach the audio server: ");
      pa_threaded_mainloop_wait(loop_);
    }
    stream_ = pa_stream_new(context_, kStreamName, &sample_spec, &map);
    if (!stream_) return context_error("cannot create the capture stream: ");
    pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

    // The -1 fields leave each limit to the server; only fragsize is set. For example, 48 kHz
    // stereo I16 gives 48000 × 0.01 × 2 × 2 = 1920 bytes.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec));
    // Adjust-latency lets the server size its buffering from fragsize. Dont-move makes the stream
    // fail instead of following a vanished device elsewhere. Start-corked holds data back until
    // play().
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.server_name.c_str(), &attr, flags) < 0) {
      return context_error("cannot connect to the device: ");
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return context_error("cannot connect to the device: ");
      pa_threaded_mainloop_wait(loop_);
    }
    // From here on, failures go to the error callback rather than back from open.
    running_ = true;
    return ok_result();
  }

  Result<void> play_locked() {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return context_error("the capture stream is no longer connected: ");
    }
    // Lives on this stack frame, which is why the operation must be finished or cancelled before
    // returning.
    struct Outcome {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool success = false;
    } outcome{loop_};
    auto on_done = [](pa_stream*, int success, void* userdata) {
      auto* o = static_cast<Outcome*>(userdata);
      o->done = true;
      o->success = success != 0;
      pa_threaded_mainloop_signal(o->loop, 0);
    };
    // Uncorks the stream (0 means not corked) and waits, lock released, until the completion
    // callback signals or the operation stops running.
    pa_operation* op = pa_stream_cork(stream_, 0, on_done, &outcome);
    if (!op) return context_error("cannot start capture: ");
    while (!outcome.done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop_);
    }
    // The connection died under the operation: stop it so it cannot call back later.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!outcome.done || !outcome.success) return context_error("cannot start capture: ");
    return ok_result();
  }

  Error context_error(const std::string& prefix) const {
    return make_error(prefix + pulse_error_text(pa_context_errno(context_)));
  }

  // Passes on only the first failure; later state changes of a dying stream are dropped.
  void report(const std::string& description) {
    if (error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(description);
  }

  // Signals first so connect_locked wakes on every context change, including failures before
  // running_ is set.
  static void on_context_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const pa_context_state_t state = pa_context_get_state(context);
    if (self->running_ && !PA_CONTEXT_IS_GOOD(state)) {
      self->report("lost the connection to the audio server: " +
                   pulse_error_text(pa_context_errno(context)));
    }
  }

  static void on_stream_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    pa_threaded_mainloop_signal(self->loop_, 0);
    if (self->running_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      self->report("the audio server ended the capture stream (the device may be gone): " +
                   pulse_error_text(pa_context_errno(self->context_)));
    }
  }

  // Drains every queued fragment in one call: peek, hand on, drop, until the queue is empty. A
  // hole must be dropped as well, or the same hole would be peeked again.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        self->report("failed to read captured audio: " +
                     pulse_error_text(pa_context_errno(self->context_)));
        return;
      }
      if (bytes == 0) return;  // nothing more queued
      // A hole (no data, but a length) is audio the server lost; there is nothing to hand on.
      // Record fragments always hold whole frames, so the division leaves nothing behind.
      if (data && self->on_data_) {
        // The count is in samples, not frames. For example, 1920 bytes of I16 give 960 samples,
        // which is 480 stereo frames.
        self->on_data_(InputBuffer(data, bytes / self->sample_size_, self->format_));
      }
      if (pa_stream_drop(stream) < 0) return;
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  std::size_t sample_size_;
  SampleFormat format_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Read and written by the loop's thread and, before it waits, by open under the lock.
  bool running_ = false;         // set once built; later failures go to the error callback
  bool error_reported_ = false;  // one line per stream, not one per state change
};

class PulseDevice final : public Device {
 public:
  // Holds the snapshot taken when the device was listed; later changes on the server are not seen.
  explicit PulseDevice(DeviceInfo info) : info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (info_.description.empty()) return make_error("the device has no description");
    return info_.description;
  }
  bool supports_input() const override { return info_.is_source; }
  bool supports_output() const override { return !info_.is_source; }

  // Checks the format's mapping before the spec's validity, so an unmapped format gets the more
  // specific message.
  Result<SupportedFormat> default_input_format() const override {
    if (!info_.is_source) return make_error("the device has no capture side");
    const auto format = capture_format_of(info_.sample_spec.format);
    if (!format) {
      return make_error(std::string("the device's sample format ") +
                        pa_sample_format_to_string(info_.sample_spec.format) + " is not supported");
    }
    if (!pa_sample_spec_valid(&info_.sample_spec)) return make_error("the device reports no valid format");
    return SupportedFormat{info_.sample_spec.channels, info_.sample_spec.rate, *format};
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                     DataCallback on_data,
                                                     ErrorCallback on_error) const override {
    if (!info_.is_source) return make_error("the device has no capture side");
    auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error), format);
    // On failure the half-opened stream is destroyed here, and its destructor joins any thread it
    // started.
    if (auto opened = stream->open(info_, config); !opened) return make_error(opened.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  DeviceInfo info_;
};

// Opens a fresh connection per call, reads the server's default name, and then looks for it only
// among the kind asked for. An empty default name, or any failed step, yields none.
std::optional<DeviceInfo> find_default(bool source) {
  QueryConnection connection;
  if (!connection.ready()) return std::nullopt;
  const auto defaults = read_defaults(connection);
  if (!defaults) return std::nullopt;
  const std::string& wanted = source ? defaults->source : defaults->sink;
  if (wanted.empty()) return std::nullopt;
  std::vector<DeviceInfo> all;
  if (!(source ? list_sources(connection, all) : list_sinks(connection, all))) return std::nullopt;
  // The server's default source may be a monitor, which list_sources leaves out: then there is
  // no default microphone.
  for (auto& d : all) {
    if (d.server_name == wanted) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace

DevicePtr PulseHost::default_input_device() {
  auto info = find_default(true);
  if (!info) return nullptr;
  return std::make_unique<PulseDevice>(std::move(*info));
}

DevicePtr PulseHost::default_output_device() {
  auto info = find_default(false);
  if (!info) return nullptr;
  return std::make_unique<PulseDevice>(std::move(*info));
}

// Every active source comes first, then every sink, each in the server's order. A listing that
// failed through a negative eol leaves the connection's error empty, so the fallback text is used.
Result<std::vector<DevicePtr>> PulseHost::devices() {
  QueryConnection connection;
  if (!connection.ready()) return make_error(connection.error());
  std::vector<DeviceInfo> all;
  if (!list_sources(connection, all) || !list_sinks(connection, all)) {
    return make_error(connection.error().empty() ? "the audio server refused the device list"
                                                 : connection.error());
  }
  std::vector<DevicePtr> out;
  out.reserve(all.size());
  for (auto& d : all) out.push_back(std::make_unique<PulseDevice>(std::move(d)));
  return out;
}

}  // namespace tavrix::audio
