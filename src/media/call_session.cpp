/*
 * Runs the single call's lifecycle. A join takes and tears down any stored call, ends any voice
 * recording quietly, starts microphone capture, connects to the room, and creates and publishes
 * the track. It then spawns the event drain and stores the new session under the state's lock.
 * Leave takes the session out and tears it down outside the lock. Set-muted only stores into the
 * shared flag that the pump received at start.
 */
#include "media/call_session.h"

#include "base/text.h"

namespace tavrix {

// Releases the room before the capture, the pump handle, its stop sender, the track, the flag and
// the event task handle, in that order.
LiveKitSession::~LiveKitSession() {
  room.reset();
  capture_stream.reset();
  pump_task = {};
  pump_stop.reset();
  track.reset();
  muted.reset();
  event_task = {};
}

void drain_livekit_room_events(livekit::EventReceiver events, std::stop_token token) {
  // Ends when recv returns false, either because the channel ended or because the token was
  // stopped.
  while (events.recv(token)) {
    // Nothing in a room's events concerns the native side: the page runs the call.
  }
}

void teardown_livekit_session(LiveKitSession session) {
  // The capture stream is released before the pump is aborted, and the room is closed last.
  session.event_task.abort();
  if (session.pump_stop) (void)session.pump_stop->send(Signal{});
  session.pump_stop.reset();
  session.capture_stream.reset();
  session.pump_task.abort();
  if (session.room) (void)session.room->close();  // its outcome changes nothing
}

namespace {

// Takes the stored call out under the lock; the caller tears it down outside it.
Result<std::optional<LiveKitSession>> take_session(DesktopLiveKitState& state) {
  // A poisoned lock yields its error, and nothing is taken.
  auto locked = state.lock();
  if (!locked) return make_error(locked.error());
  std::optional<LiveKitSession> taken = std::move(locked->value());
  // A moved-from optional still holds a value, so the reset is what leaves the state empty.
  locked->value().reset();
  return taken;
}

}  // namespace

Result<DesktopActionResult> desktop_livekit_join(audio::Host& host, Runtime& runtime,
                                                 DesktopLiveKitState& state,
                                                 DesktopVoiceRecorderState& voice_state,
                                                 const DesktopLiveKitJoinPayload& payload) {
  // The old call goes first, so its microphone stream is released before any new device is tried.
  auto previous = take_session(state);
  if (!previous) return make_error(previous.error());
  if (*previous) teardown_livekit_session(std::move(**previous));

  auto recording = take_voice_recording(voice_state);
  if (!recording) return make_error(recording.error());
  if (*recording) finish_voice_recording_quietly(std::move(**recording));

  const std::string url(trim_unicode_whitespace(payload.url));
  const std::string token(trim_unicode_whitespace(payload.token));
  // Checked after the old call and the recording have ended, so an empty URL or token still leaves
  // no call running.
  if (url.empty() || token.empty()) return make_error("LiveKit URL or token is empty");

  auto capture = start_livekit_microphone_capture(host, runtime);
  if (!capture) return make_error(capture.error());

  auto connected = livekit::Room::connect(url, token);
  if (!connected) {
    // Each failure after capture starts stops it, and a failed publish also closes the room.
    stop_livekit_microphone_capture(std::move(*capture));
    return make_error("failed to join LiveKit room: " + connected.error());
  }
  std::shared_ptr<livekit::Room> room = std::move(connected->room);
  auto track = livekit::LocalAudioTrack::create_audio_track("microphone", capture->source);
  // Muting works only through this flag, since the track itself is always enabled and unmuted. A
  // join without a muted value starts unmuted.
  capture->muted->store(payload.muted.value_or(false), std::memory_order_relaxed);
  track->enable();
  track->unmute();

  livekit::TrackPublishOptions options;
  options.source = livekit::TrackSource::Microphone;
  auto published = room->local_participant().publish_track(track, options);
  if (!published) {
    stop_livekit_microphone_capture(std::move(*capture));
    (void)room->close();
    return make_error("failed to publish microphone: " + published.error());
  }

  LiveKitSession session;
  session.room = std::move(room);
  session.event_task = runtime.spawn(
      [events = std::move(connected->events)](std::stop_token stop) mutable {
        drain_livekit_room_events(std::move(events), stop);
      });
  session.capture_stream = std::move(capture->capture_stream);
  session.pump_task = std::move(capture->pump_task);
  session.pump_stop.emplace(std::move(capture->pump_stop));
  session.muted = std::move(capture->muted);
  session.track = std::move(track);
  // The session keeps no source handle of its own, and the source is handed to the track at its
  // creation.
  capture->source.reset();

  std::optional<LiveKitSession> displaced;
  {
    auto locked = state.lock();
    if (!locked) return make_error(locked.error());  // the new call goes as a value
    displaced = std::move(locked->value());
    locked->value() = std::move(session);
  }
  // A call that an overlapping join stored meanwhile goes as a value, after the lock is free.
  displaced.reset();
  return DesktopActionResult{true, "connected"};
}

Result<DesktopActionResult> desktop_livekit_leave(DesktopLiveKitState& state) {
  auto taken = take_session(state);
  if (!taken) return make_error(taken.error());
  if (*taken) teardown_livekit_session(std::move(**taken));
  return DesktopActionResult{true, "disconnected"};
}

Result<DesktopActionResult> desktop_livekit_set_muted(DesktopLiveKitState& state, bool muted) {
  auto locked = state.lock();
  if (!locked) return make_error(locked.error());
  // Without a call, nothing is stored, yet the command still reports success with the muted or
  // unmuted text.
  if (auto& session = locked->value()) session->muted->store(muted, std::memory_order_relaxed);
  return DesktopActionResult{true, muted ? "muted" : "unmuted"};
}

}  // namespace tavrix
