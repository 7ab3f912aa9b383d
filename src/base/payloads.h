#pragma once
// The JSON shapes at the page-to-native boundary: three payloads that pages send as structured
// command arguments, and the result records the native side writes back. Readers and writers
// live in payloads.cpp; the records themselves are plain data so every subsystem can fill them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tavrix {

// ---- payloads (pages → native) ----

struct DesktopPushPayload {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> href;
  std::optional<std::string> tag;
  std::optional<std::string> kind;
  std::optional<bool> force;
};

struct DesktopVoiceRecordingConfig {
  std::string outputPath;  // also accepted as `output_path`
  std::optional<std::string> format;
  std::optional<std::string> quality;
  std::optional<std::uint32_t> maxDuration;  // also accepted as `max_duration`
};

struct DesktopLiveKitJoinPayload {
  std::string url;
  std::string token;
  std::optional<bool> muted;
  std::optional<std::string> microphone_id;
  std::optional<std::string> speaker_id;
};

// ---- results (native → pages) ----

struct DesktopServerConfig {
  std::string baseUrl;
};

struct DesktopUpdateInfo {
  std::string version;
  std::string currentVersion;
};

struct DesktopUpdateProgress {
  std::string stage;  // "downloading" or "installing"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

struct DesktopActionResult {
  bool ok = false;
  std::string message;
};

struct DesktopLiveKitAudioDevice {
  std::string id;
  std::string name;
  std::uint64_t index = 0;
};

struct DesktopLiveKitAudioDevices {
  std::vector<DesktopLiveKitAudioDevice> microphones;
  std::vector<DesktopLiveKitAudioDevice> speakers;
};

struct DesktopAudioFile {
  std::string name;
  std::string mime_type;
  std::string data_base64;
  std::uint64_t size = 0;
};

struct DesktopVoiceDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
};

struct DesktopVoiceDeviceList {
  std::vector<DesktopVoiceDevice> devices;
};

struct DesktopAudioDiagnostics {
  std::optional<std::string> defaultInput;
  std::vector<std::string> inputDevices;
  std::optional<std::string> defaultOutput;
  std::vector<std::string> outputDevices;
  bool probeOk = false;
  std::optional<std::string> probeError;
};

struct DesktopMicrophonePermission {
  bool granted = false;
  bool canRequest = false;
};

struct DesktopAudioOutputPath {
  std::string output_path;
};

struct DesktopVoiceStatus {
  std::string state;  // "idle" or "recording"
  std::uint64_t durationMs = 0;
  std::optional<std::string> outputPath;
};

struct DesktopVoiceRecordingResult {
  std::string filePath;
  std::uint64_t durationMs = 0;
  std::uint64_t fileSize = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
};

struct SavedDownload {
  std::string name;
  std::string path;
};

struct RustDeskSupportSession {
  std::string mode;  // "host" or "viewer"
  std::string executable;
  std::optional<std::string> id;
  std::optional<std::string> password;  // always none
};

struct DesktopAppInfo {
  std::string name;
  std::string version;
  std::string platform;
  std::string architecture;
  std::string channel;
};

// ---- readers: (JSON value) → record or the reader's standard message ----
// The value is an object (keys visited in ascending byte order, unknown keys skipped, a field
// given under both of its keys refused) or an array holding the fields in order. Messages:
//   "missing field `title`", "duplicate field `outputPath`",
//   "invalid type: null, expected a string" (found: null, boolean `true`, integer `5`,
//     floating point `30.0`, string "x", sequence, map; expected: a string, a boolean, u32,
//     struct DesktopPushPayload),
//   "invalid value: integer `-1`, expected u32",
//   "invalid length 1, expected struct DesktopPushPayload with 6 elements" (array too short),
//   "invalid length 7, expected fewer elements in array" (array too long).
Result<DesktopPushPayload> read_desktop_push_payload(const nlohmann::json& value);
Result<DesktopVoiceRecordingConfig> read_desktop_voice_recording_config(const nlohmann::json& value);
Result<DesktopLiveKitJoinPayload> read_desktop_livekit_join_payload(const nlohmann::json& value);
// The one-field record of `server.json`, read by the same rules. The file's own rules (no
// byte-order mark, nothing after the value, `baseUrl` not given twice in the text) are the server
// store's, which sees the raw text.
Result<DesktopServerConfig> read_desktop_server_config(const nlohmann::json& value);

// ---- writers: record → compact JSON text, keys in their fixed order, absent values as null ----
std::string write_json(const DesktopServerConfig&);
std::string write_json(const DesktopUpdateInfo&);
std::string write_json(const DesktopUpdateProgress&);
std::string write_json(const DesktopActionResult&);
std::string write_json(const DesktopLiveKitAudioDevice&);
std::string write_json(const DesktopLiveKitAudioDevices&);
std::string write_json(const DesktopAudioFile&);
std::string write_json(const DesktopVoiceDevice&);
std::string write_json(const DesktopVoiceDeviceList&);
std::string write_json(const DesktopAudioDiagnostics&);
std::string write_json(const DesktopMicrophonePermission&);
std::string write_json(const DesktopAudioOutputPath&);
std::string write_json(const DesktopVoiceStatus&);
std::string write_json(const DesktopVoiceRecordingResult&);
std::string write_json(const SavedDownload&);
std::string write_json(const RustDeskSupportSession&);
std::string write_json(const DesktopAppInfo&);
std::string write_json(bool);
std::string write_json(std::nullptr_t);

}  // namespace tavrix
