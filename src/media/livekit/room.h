#pragma once
// Our media-room client for LiveKit servers: joins a room over the signalling WebSocket and
// publishes local audio tracks over a WebRTC publisher connection. It subscribes to nothing
// itself; when the server makes the subscriber connection primary, that connection is answered
// and kept up, and its media is left unused.
//
// Threading and teardown:
// - `Room::connect`, `LocalParticipant::publish_track` and `Room::close` block their caller until
//   done or until their time limits pass; call them from a worker thread, never from a WebRTC or
//   signalling callback.
// - A room owns its WebRTC threads (network, worker, signalling) and the signalling client's Asio
//   thread. Signal messages and peer-connection callbacks are handled on the room's signalling
//   thread only.
// - `close` sends a leave, closes the WebSocket, closes the peer connections, stops every thread
//   and ends the event channel. Destroying the last handle of a room that was not closed does the
//   same, so no thread of a room outlives it.
// - Room events go into an unbounded channel; the receiver may be read from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/result.h"
#include "media/livekit/audio_source.h"

namespace tavrix::livekit {

struct RoomOptions {
  bool auto_subscribe = true;
  std::chrono::milliseconds join_timeout{10'000};             // WebSocket upgrade + join answer
  std::chrono::milliseconds peer_connection_timeout{15'000};  // ICE/DTLS of a connection
};

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

struct AudioEncoding {
  std::uint32_t max_bitrate = 48'000;  // bit/s
};

inline constexpr std::uint32_t kDefaultAudioMaxBitrate = 48'000;

struct TrackPublishOptions {
  TrackSource source = TrackSource::Unknown;
  bool dtx = true;
  bool red = true;
  std::optional<AudioEncoding> audio_encoding;  // none: kDefaultAudioMaxBitrate
  bool preconnect_buffer = false;               // not supported; must stay false
};

struct RoomEvent {
  enum class Kind {
    Connected,
    Reconnecting,
    Disconnected,
    ConnectionStateChanged,
    ParticipantsUpdated,
    LocalTrackPublished,
    TrackMuted,
    RefreshToken,
  };
  Kind kind;
  std::string detail;
};

// The receiving end of a room's events. It ends (recv gives nothing) once the room is closed or
// gone and every queued event has been read.
class EventReceiver {
 public:
  struct Queue;
  explicit EventReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) = default;
  EventReceiver& operator=(EventReceiver&&) = default;

  // The next event; nothing when the channel has ended or `stop` was requested.
  std::optional<RoomEvent> recv(std::stop_token stop = {});

 private:
  std::shared_ptr<Queue> queue_;
};

struct EventReceiver::Queue {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<RoomEvent> events;
  bool ended = false;

  void push(RoomEvent event);
  void end();
};

class Room;

class LocalAudioTrack {
 public:
  // A track fed by `source`. Enabled and unmuted until told otherwise.
  static std::shared_ptr<LocalAudioTrack> create_audio_track(
      std::string name, std::shared_ptr<NativeAudioSource> source);

  const std::string& name() const { return name_; }
  const std::string& cid() const { return cid_; }  // the client id the server knows it by
  const std::shared_ptr<NativeAudioSource>& source() const { return source_; }

  void enable() { set_enabled(true); }
  void disable() { set_enabled(false); }
  bool is_enabled() const;
  // Marks the track muted or unmuted; once published, the server is told.
  void mute() { set_muted(true); }
  void unmute() { set_muted(false); }
  bool is_muted() const;

  struct Published;  // set once by the room that publishes the track

 private:
  LocalAudioTrack(std::string name, std::shared_ptr<NativeAudioSource> source);
  void set_enabled(bool enabled);
  void set_muted(bool muted);
  friend class Room;
  friend struct RoomInternals;

  std::string name_;
  std::string cid_;
  std::shared_ptr<NativeAudioSource> source_;
  mutable std::mutex mutex_;
  bool enabled_ = true;
  bool muted_ = false;
  std::shared_ptr<Published> published_;
};

struct LocalTrackPublication {
  std::string sid;
  std::string name;
  std::string mime_type;
};

class LocalParticipant {
 public:
  // add_track → track_published → a send-only audio transceiver → offer/answer → connected.
  Result<LocalTrackPublication> publish_track(const std::shared_ptr<LocalAudioTrack>& track,
                                              const TrackPublishOptions& options);
  std::string identity() const;
  std::string sid() const;

 private:
  friend class Room;
  explicit LocalParticipant(Room* room) : room_(room) {}
  Room* room_;
};

class Room {
 public:
  struct Connected;
  // The WebSocket, the join answer and the primary peer connection, each within its limit.
  static Result<Connected> connect(const std::string& url, const std::string& token,
                                   const RoomOptions& options = {});

  LocalParticipant& local_participant() { return participant_; }
  std::string name() const;
  std::string sid() const;

  // Ends the room (see the header comment) and waits; an error only says that the server did not
  // take the leave, the room is closed either way.
  Result<void> close();

  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  struct Impl;

 private:
  friend class LocalParticipant;
  friend class LocalAudioTrack;
  explicit Room(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  LocalParticipant participant_{this};
};

struct Room::Connected {
  std::shared_ptr<Room> room;
  EventReceiver events;
};

}  // namespace tavrix::livekit
