#pragma once
// The audio-recorder plugin's commands, served by the program's own voice recorder: the page
// bridge falls back to them when an own voice command fails. A recording cannot be paused, so
// pause and resume answer kRecordingCannotPauseText (the bridge swallows it).
#include <string>

#include "framework/app.h"
#include "framework/ipc.h"

namespace tavrix {

inline constexpr const char* kRecordingCannotPauseText =
    "a voice recording cannot be paused: it runs until it is stopped";

// The plugin body (ExtensiblePlugin::Body): true when the command was answered.
bool audio_recorder_plugin_command(App& app, const std::string& command, InvokeRequest& request);

}  // namespace tavrix
