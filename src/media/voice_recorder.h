#pragma once
// The voice recorder: at most one recording in the process, captured from the first microphone
// that starts and written to a WAV file.
//
// Threading: the commands run on the event-loop thread (the call join on a worker); the stream's
// data callback runs on the capture thread and meets the commands only through the shared
// writer's own lock and the atomic elapsed-milliseconds cell. Nothing ever holds the state's lock
// and a writer's lock at once: stop and the quiet finish move the recording out of the state and
// release its lock before they destroy the stream and finalise.
//
// Paths from pages are confined to the recordings folder (recordings_folder.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/payloads.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "media/audio/capture.h"
#include "media/wav_writer.h"

namespace tavrix {

// The writer shared by a recording and its stream's data callback. Nothing that runs under its
// lock can throw (conversion and buffered writes only), so unlike the state's lock it can never
// be left half-way by a failing holder.
struct SharedWavWriter {
  std::mutex mutex;
  std::unique_ptr<WavWriter> writer;  // empty once taken out for finalisation
};

using ElapsedMillis = std::atomic<std::uint64_t>;

// What the data callback holds.
struct VoiceWavSink {
  std::shared_ptr<SharedWavWriter> writer;
  std::shared_ptr<ElapsedMillis> elapsed_ms;
  std::chrono::steady_clock::time_point started;  // taken just before the stream is built
};

// The ten data callbacks, one per sample format. They convert every sample to 16 bits, write it
// (a failed write loses that sample only) and store the milliseconds since the sink's start.
// They allocate nothing.
void on_voice_wav_data_i8(const VoiceWavSink& sink, std::span<const std::int8_t> data);
void on_voice_wav_data_i16(const VoiceWavSink& sink, std::span<const std::int16_t> data);
void on_voice_wav_data_i32(const VoiceWavSink& sink, std::span<const std::int32_t> data);
void on_voice_wav_data_i64(const VoiceWavSink& sink, std::span<const std::int64_t> data);
void on_voice_wav_data_u8(const VoiceWavSink& sink, std::span<const std::uint8_t> data);
void on_voice_wav_data_u16(const VoiceWavSink& sink, std::span<const std::uint16_t> data);
void on_voice_wav_data_u32(const VoiceWavSink& sink, std::span<const std::uint32_t> data);
void on_voice_wav_data_u64(const VoiceWavSink& sink, std::span<const std::uint64_t> data);
void on_voice_wav_data_f32(const VoiceWavSink& sink, std::span<const float> data);
void on_voice_wav_data_f64(const VoiceWavSink& sink, std::span<const double> data);

// The data callback of a stream of `format`, bound to the sink.
audio::DataCallback voice_data_callback(audio::SampleFormat format, VoiceWavSink sink);

struct ActiveVoiceRecording {
  std::unique_ptr<audio::Stream> stream;  // declared first of the owned parts: see stop
  std::string wav_path;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<SharedWavWriter> writer;
  std::shared_ptr<ElapsedMillis> elapsed_ms;
  std::uint32_t sample_rate = 0;
  std::uint16_t channel_count = 0;
};

inline constexpr const char* kRecorderLockedText = "desktop voice recorder state is locked";

// The managed state: idle while empty. A lock whose holder failed half-way (an exception left
// the guard) is poisoned, and every later lock() answers the locked text.
class DesktopVoiceRecorderState : public PoisonableLock<std::optional<ActiveVoiceRecording>> {
 public:
  DesktopVoiceRecorderState() : PoisonableLock(kRecorderLockedText) {}
};

// For the call join: moves a running recording out of the state (none when idle).
Result<std::optional<ActiveVoiceRecording>> take_voice_recording(DesktopVoiceRecorderState& state);

// Ends a recording that was already moved out of the state: the stream stops, the file is
// finalised and stays on disk; every error is dropped and nothing is reported.
void finish_voice_recording_quietly(ActiveVoiceRecording recording);

// ---- command bodies ----

Result<DesktopAudioOutputPath> create_desktop_audio_output_path(
    const Result<std::filesystem::path>& local_data_folder);

Result<void> desktop_voice_start_recording(audio::Host& host, DesktopVoiceRecorderState& state,
                                           const DesktopVoiceRecordingConfig& config,
                                           const Result<std::filesystem::path>& local_data_folder);

Result<DesktopVoiceStatus> desktop_voice_status(DesktopVoiceRecorderState& state);

Result<DesktopVoiceRecordingResult> desktop_voice_stop_recording(DesktopVoiceRecorderState& state);

}  // namespace tavrix
