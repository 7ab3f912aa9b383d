#pragma once
// The native half of a voice call: at most one call, in DesktopLiveKitState, with the commands
// join, leave and set-muted. The call publishes one audio track "microphone" fed by the frame
// pump; it plays nothing and reads every room event only to drop it.
//
// Threading: join and leave run on workers of the async runtime and block them (device trials,
// connect, publish, the room's close); set-muted runs on the event-loop thread. The state's lock
// is held only to move a call out, store one or set the muted flag, never across a wait.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "base/payloads.h"
#include "base/poisonable.h"
#include "base/result.h"
#include "base/runtime.h"
#include "media/audio/capture.h"
#include "media/call_capture.h"
#include "media/livekit/room.h"
#include "media/voice_recorder.h"

namespace tavrix {

inline constexpr const char* kLiveKitLockedText = "desktop livekit state is locked";

struct LiveKitSession {
  std::shared_ptr<livekit::Room> room;
  std::unique_ptr<audio::Stream> capture_stream;
  TaskHandle<void> pump_task;
  std::optional<StopSender> pump_stop;
  std::shared_ptr<livekit::LocalAudioTrack> track;
  std::shared_ptr<MutedFlag> muted;
  TaskHandle<void> event_task;

  LiveKitSession() = default;
  LiveKitSession(LiveKitSession&&) = default;
  LiveKitSession& operator=(LiveKitSession&&) = default;
  // Destroyed as a value (no teardown), the members go in declaration order. Releasing the room
  // handle closes the room in this library, which also ends the event channel.
  ~LiveKitSession();
};

// The managed state: no call while empty. A holder of the lock that fails half-way (an
// exception leaves the guard) poisons it for the rest of the run.
class DesktopLiveKitState : public PoisonableLock<std::optional<LiveKitSession>> {
 public:
  DesktopLiveKitState() : PoisonableLock(kLiveKitLockedText) {}
};

// Ends a call in order: drain aborted, pump told to stop, capture released, pump aborted, room
// closed and waited for.
void teardown_livekit_session(LiveKitSession session);

void drain_livekit_room_events(livekit::EventReceiver events, std::stop_token token);

Result<DesktopActionResult> desktop_livekit_join(audio::Host& host, Runtime& runtime,
                                                 DesktopLiveKitState& state,
                                                 DesktopVoiceRecorderState& voice_state,
                                                 const DesktopLiveKitJoinPayload& payload);
Result<DesktopActionResult> desktop_livekit_leave(DesktopLiveKitState& state);
Result<DesktopActionResult> desktop_livekit_set_muted(DesktopLiveKitState& state, bool muted);

}  // namespace tavrix
