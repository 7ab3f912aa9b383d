/*
 * Runs the voice-recording commands. Start picks a microphone and builds a capture stream whose
 * data callback writes converted samples into a WAV writer it shares with the recording. Status
 * reads the elapsed time. Stop moves the recording out of the state, destroys the stream,
 * finalises the file and reports on it. A recording sits in the state's optional from a successful
 * start until stop or take_voice_recording moves it out. A start that fails at every candidate
 * removes any file it created.
 */
#include "media/voice_recorder.h"

#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "media/audio/sample_convert.h"
#include "media/consent.h"
#include "media/devices.h"
#include "media/recordings_folder.h"

namespace tavrix {
namespace {

using Clock = std::chrono::steady_clock;

// The pause follows every failed attempt, including a candidate's last one, so a candidate that
// never starts costs two pauses (360 ms) besides its attempt time.
constexpr auto kPauseAfterFailedAttempt = std::chrono::milliseconds(180);
constexpr int kAttemptsPerCandidate = 2;

// Samples are written under the writer's lock, and the elapsed time is stored after that lock is
// released. Once the writer has been taken for finalisation, incoming data is dropped, but the
// elapsed cell still advances.
template <class T>
void write_voice_samples(const VoiceWavSink& sink, std::span<const T> data) {
  {
    std::lock_guard lock(sink.writer->mutex);
    if (WavWriter* writer = sink.writer->writer.get()) {
      // A sample the file cannot take is lost on its own; the next one is still tried.
      for (const T v : data) (void)writer->write_sample(audio::sample_to_i16(v));
    }
  }
  sink.elapsed_ms->store(duration_millis(Clock::now() - sink.started), std::memory_order_relaxed);
}

// The sink is captured by value, so each callback co-owns the shared writer and the elapsed cell.
// It passes the buffer, viewed as T, to the typed callback.
template <class T, void (*Callback)(const VoiceWavSink&, std::span<const T>)>
audio::DataCallback bind_sink(VoiceWavSink sink) {
  return [sink = std::move(sink)](const audio::InputBuffer& buffer) { Callback(sink, buffer.as<T>()); };
}

// Takes the larger of two clocks. The callback measures from the sink's start, which is taken
// before the stream is built, so its value can run ahead of since_start. since_start keeps growing
// even after callbacks stop.
std::uint64_t recording_duration(const ActiveVoiceRecording& recording) {
  const std::uint64_t since_start = duration_millis(Clock::now() - recording.started);
  const std::uint64_t elapsed = recording.elapsed_ms->load(std::memory_order_relaxed);
  return elapsed > since_start ? elapsed : since_start;
}

// The stream must be gone before the writer is taken: then no callback can still be writing.
Result<void> stop_and_finalize(ActiveVoiceRecording& recording) {
  recording.stream.reset();
  std::unique_ptr<WavWriter> writer;
  {
    std::lock_guard lock(recording.writer->mutex);
    writer = std::move(recording.writer->writer);
  }
  // An empty writer was already taken out, so there is nothing left to finalise, and this counts
  // as success.
  if (!writer) return ok_result();
  if (auto done = writer->finalize(); !done) {
    return make_error("failed to finalize voice wav: " + done.error());
  }
  return ok_result();
}

// The page's path with ".wav" added to a file name that has no extension.
// A last component without an extension gets ".wav"; "…/memo/" is the file "…/memo.wav".
std::filesystem::path recording_path_of(std::string_view trimmed) {
  const std::filesystem::path given{std::string(trimmed)};
  std::filesystem::path path = without_trailing_separators(given);
  // "memo" becomes "memo.wav". A name that already has an extension returns the given text
  // unchanged, trailing separators included, so "…/memo.ogg/" keeps its slash and is refused later
  // as naming no file.
  if (path.has_filename() && !path.has_extension()) return path += ".wav";
  return given;
}

// One try at one candidate: a running recording or the error text, plus whether the WAV file was
// created, which decides the cleanup if every try fails.
struct Attempt {
  std::optional<ActiveVoiceRecording> recording;
  std::string error;
  bool created_file = false;
};

Attempt attempt_recording(const audio::Device& device, const MicrophoneCandidate& candidate,
                          const std::filesystem::path& path) {
  Attempt attempt;
  // The file is created before the stream. Any later failure leaves it on disk, and created_file
  // tells the caller to remove it. A second attempt at the same path reopens it for writing and
  // truncates it.
  auto writer = WavWriter::create(path, candidate.channels, candidate.sample_rate);
  if (!writer) {
    attempt.error = "failed to create voice wav: " + writer.error();
    return attempt;
  }
  attempt.created_file = true;
  auto shared = std::make_shared<SharedWavWriter>();
  shared->writer = std::move(*writer);
  auto elapsed = std::make_shared<ElapsedMillis>(0);
  // The sink's clock starts here, before the stream exists. The recording's own start is taken
  // only after play succeeds, so the two differ slightly (see recording_duration).
  VoiceWavSink sink{shared, elapsed, Clock::now()};
  auto stream = device.build_input_stream(candidate.config(), candidate.sample_format,
                                          voice_data_callback(candidate.sample_format, std::move(sink)),
                                          on_voice_stream_error);
  if (!stream) {
    attempt.error = "failed to build microphone stream (" + candidate.label + "): " + stream.error();
    return attempt;
  }
  if (auto played = (*stream)->play(); !played) {
    // Destroying the stream drops the callback's copy of the sink, so the writer's last owner is
    // the local shared pointer, released when this attempt returns.
    stream->reset();
    attempt.error = "failed to start microphone stream (" + candidate.label + "): " + played.error();
    return attempt;
  }
  ActiveVoiceRecording recording;
  recording.stream = std::move(*stream);
  recording.wav_path = path.string();
  recording.started = Clock::now();
  recording.writer = std::move(shared);
  recording.elapsed_ms = std::move(elapsed);
  recording.sample_rate = candidate.sample_rate;
  recording.channel_count = candidate.channels;
  attempt.recording = std::move(recording);
  return attempt;
}

}  // namespace

void on_voice_wav_data_i8(const VoiceWavSink& s, std::span<const std::int8_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_i16(const VoiceWavSink& s, std::span<const std::int16_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_i32(const VoiceWavSink& s, std::span<const std::int32_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_i64(const VoiceWavSink& s, std::span<const std::int64_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_u8(const VoiceWavSink& s, std::span<const std::uint8_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_u16(const VoiceWavSink& s, std::span<const std::uint16_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_u32(const VoiceWavSink& s, std::span<const std::uint32_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_u64(const VoiceWavSink& s, std::span<const std::uint64_t> d) { write_voice_samples(s, d); }
void on_voice_wav_data_f32(const VoiceWavSink& s, std::span<const float> d) { write_voice_samples(s, d); }
void on_voice_wav_data_f64(const VoiceWavSink& s, std::span<const double> d) { write_voice_samples(s, d); }

// Each sample format gets the callback instantiated for its own type. F64, and any value outside
// the listed cases, reaches the double callback after the switch.
audio::DataCallback voice_data_callback(audio::SampleFormat format, VoiceWavSink sink) {
  using audio::SampleFormat;
  switch (format) {
    case SampleFormat::I8: return bind_sink<std::int8_t, on_voice_wav_data_i8>(std::move(sink));
    case SampleFormat::I16: return bind_sink<std::int16_t, on_voice_wav_data_i16>(std::move(sink));
    case SampleFormat::I32: return bind_sink<std::int32_t, on_voice_wav_data_i32>(std::move(sink));
    case SampleFormat::I64: return bind_sink<std::int64_t, on_voice_wav_data_i64>(std::move(sink));
    case SampleFormat::U8: return bind_sink<std::uint8_t, on_voice_wav_data_u8>(std::move(sink));
    case SampleFormat::U16: return bind_sink<std::uint16_t, on_voice_wav_data_u16>(std::move(sink));
    case SampleFormat::U32: return bind_sink<std::uint32_t, on_voice_wav_data_u32>(std::move(sink));
    case SampleFormat::U64: return bind_sink<std::uint64_t, on_voice_wav_data_u64>(std::move(sink));
    case SampleFormat::F32: return bind_sink<float, on_voice_wav_data_f32>(std::move(sink));
    case SampleFormat::F64: break;
  }
  return bind_sink<double, on_voice_wav_data_f64>(std::move(sink));
}

Result<std::optional<ActiveVoiceRecording>> take_voice_recording(DesktopVoiceRecorderState& state) {
  auto locked = state.lock();
  if (!locked) return make_error(locked.error());
  std::optional<ActiveVoiceRecording> out = std::move(locked->value());
  // Moving out of the optional leaves it engaged with a moved-from value, so the reset is what
  // actually returns the state to idle.
  locked->value().reset();
  return out;
}

void finish_voice_recording_quietly(ActiveVoiceRecording recording) {
  // Nobody is waiting for an answer; the file stays on disk as finalised as it could be.
  (void)stop_and_finalize(recording);
}

// Makes the folder, then builds a fresh name from the milliseconds since the epoch and the process
// id ("orvane-voice-<ms>-<pid>") with no extension; start adds ".wav" later.
Result<DesktopAudioOutputPath> create_desktop_audio_output_path(
    const Result<std::filesystem::path>& local_data_folder) {
  auto folder = recordings_folder(local_data_folder);
  if (!folder) return make_error(folder.error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return make_error("failed to prepare audio directory: " + os_error_text(ec.value()));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which is refused rather than built into a
  // name.
  if (since_epoch.count() < 0) {
    return make_error("the system clock is set before 1970-01-01 00:00:00 UTC");
  }
  const std::string name = "orvane-voice-" + std::to_string(duration_millis(since_epoch)) + "-" +
                           std::to_string(::getpid());
  return DesktopAudioOutputPath{(*folder / name).string()};
}

// The order protects the disk. The path is checked and confined before any directory is made, and
// directories are made before consent and the device trials, so a refused path touches nothing.
Result<void> desktop_voice_start_recording(audio::Host& host, DesktopVoiceRecorderState& state,
                                           const DesktopVoiceRecordingConfig& config,
                                           const Result<std::filesystem::path>& local_data_folder) {
  // Held to the end, through consent and every trial: a call join waits for this start.
  auto locked = state.lock();
  if (!locked) return make_error(locked.error());
  // One recording per process. Because the lock is held from here on, two starts cannot both pass
  // this check.
  if (locked->value()) return make_error("voice recording is already active");
  const std::string_view trimmed = trim_unicode_whitespace(config.outputPath);
  if (trimmed.empty()) return make_error("voice output path is empty");
  const std::filesystem::path path = recording_path_of(trimmed);

  auto folder = recordings_folder(local_data_folder);
  if (!folder) return make_error(folder.error());
  if (auto inside = check_inside_recordings(path, *folder); !inside) return make_error(inside.error());
  // "…/memo.ogg/" keeps its extension and so names a folder: making it and then failing at every
  // microphone helps nobody.
  if (!path.has_filename()) return make_error("voice output path names no file");

  // An existing parent is no error. An empty parent (a bare file name) skips this step.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return make_error("failed to prepare voice directory: " + os_error_text(ec.value()));
  }

  request_windows_microphone_access();

  bool created_file = false;
  // The lambda returns true once it has stored a recording in the locked state. It returns false
  // after both tries at a candidate fail, with one line per failure appended to attempt_lines.
  auto tried = try_microphones(enumerate_input_devices(host), [&](const audio::Device& device,
                                                                  const MicrophoneCandidate& candidate,
                                                                  std::vector<std::string>& attempt_lines) {
    for (int number = 1; number <= kAttemptsPerCandidate; ++number) {
      Attempt attempt = attempt_recording(device, candidate, path);
      // The flag is sticky across candidates and attempts. A file created by any attempt marks the
      // path for removal if the whole start fails.
      created_file = created_file || attempt.created_file;
      if (attempt.recording) {
        locked->value() = std::move(attempt.recording);
        return true;
      }
      attempt_lines.push_back(candidate.label + " attempt " + std::to_string(number) + ": " +
                              attempt.error);
      std::this_thread::sleep_for(kPauseAfterFailedAttempt);
    }
    return false;
  });
  if (tried) return ok_result();
  // Only a file that this start wrote is removed: a path nobody wrote to is left alone.
  if (created_file) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return make_error("failed to start microphone. Tried devices: " + tried.error());
}

// All values are read under the state lock. Idle reports zero and no path, and a running recording
// reports its duration and WAV path.
Result<DesktopVoiceStatus> desktop_voice_status(DesktopVoiceRecorderState& state) {
  auto locked = state.lock();
  if (!locked) return make_error(locked.error());
  const auto& recording = locked->value();
  if (!recording) return DesktopVoiceStatus{"idle", 0, std::nullopt};
  return DesktopVoiceStatus{"recording", recording_duration(*recording), recording->wav_path};
}

Result<DesktopVoiceRecordingResult> desktop_voice_stop_recording(DesktopVoiceRecorderState& state) {
  // The recording is taken out first, so the state lock is free before the stream is destroyed and
  // the file is finalised.
  auto taken = take_voice_recording(state);
  if (!taken) return make_error(taken.error());
  if (!*taken) return make_error("voice recording is not active");
  ActiveVoiceRecording& recording = **taken;
  const Result<void> finalized = stop_and_finalize(recording);
  DesktopVoiceRecordingResult result;
  result.filePath = recording.wav_path;
  result.durationMs = recording_duration(recording);
  std::error_code ec;
  const auto size = std::filesystem::file_size(recording.wav_path, ec);
  // A size that cannot be read is reported as 0 rather than failing the stop.
  result.fileSize = ec ? 0 : size;
  result.sampleRate = recording.sample_rate;
  result.channels = recording.channel_count;
  // The result is filled even after a failed finalise but returned only on success. Either way the
  // recording has left the state, so the recorder is idle.
  if (!finalized) return make_error(finalized.error());
  return result;
}

}  // namespace tavrix
