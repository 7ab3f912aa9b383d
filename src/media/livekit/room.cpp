/*
 * Runs a call session against a signalling server. Room::connect starts three WebRTC threads and a
 * peer connection factory, opens the signalling client, and blocks until the join answer arrives
 * and the primary transport connects or fails. Server messages are posted to the signalling
 * thread, where on_signal sends each one to a handler; the handlers drive the publisher's and
 * subscriber's offer, answer and ICE exchange. Callers wait through Impl::wait_for on state that
 * is kept under Impl's mutex and woken by its condition variable. publish_track adds a send-only
 * audio transceiver; close tears everything down in a fixed order and ends the event queue.
 */
#include "media/livekit/room.h"

#include <absl/strings/match.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "build_settings.h"
#include "media/livekit/rtc_headers.h"
#include "media/livekit/rtc_source.h"
#include "media/livekit/sdp_munging.h"
#include "media/livekit/signal_client.h"
#include "media/livekit/signal_decode.h"

namespace tavrix::livekit {

using namespace std::chrono_literals;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;
using Clock = std::chrono::steady_clock;

namespace {

// The signalling protocol version we speak: what servers of the classic two-connection
// protocol accept (they answer in kind for anything from 2 up).
constexpr int kProtocolVersion = 16;
// How long publish_track waits for the server to confirm or refuse a track it has added.
constexpr auto kTrackPublishedTimeout = 10s;
// The limit handed to the signalling client's close.
constexpr auto kCloseTimeout = 2s;

// Appends 12 characters drawn uniformly from the 62-character alphabet; sizeof minus 2 leaves out
// the terminating NUL. The engine is per thread, so threads share no state here.
std::string random_id(const std::string& prefix) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string id = prefix;
  for (int i = 0; i < 12; ++i) id.push_back(kAlphabet[pick(engine)]);
  return id;
}

// Runs once per process, however many rooms connect.
void init_webrtc_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library logs to stderr at its own levels otherwise; the call's own diagnostics are
    // ours to write.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::LogTimestamps(false);
    rtc::InitializeSSL();
  });
}

// Shows tenths and truncates the rest: 2500 ms gives "2.5 s", 1999 ms gives "1.9 s", 10000 ms
// gives "10 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  const auto whole = ms.count() / 1000;
  const auto tenths = (ms.count() % 1000) / 100;
  return tenths ? std::to_string(whole) + "." + std::to_string(tenths) + " s"
                : std::to_string(whole) + " s";
}

// Names used in the text of ConnectionStateChanged events; a value outside the switch gives
// "unknown".
const char* state_name(PcState state) {
  switch (state) {
    case PcState::kNew: return "new";
    case PcState::kConnecting: return "connecting";
    case PcState::kConnected: return "connected";
    case PcState::kDisconnected: return "disconnected";
    case PcState::kFailed: return "failed";
    case PcState::kClosed: return "closed";
  }
  return "unknown";
}

// Unknown and any unlisted value both become wire::UNKNOWN.
wire::TrackSource wire_source(TrackSource source) {
  switch (source) {
    case TrackSource::Camera: return wire::CAMERA;
    case TrackSource::Microphone: return wire::MICROPHONE;
    case TrackSource::ScreenShare: return wire::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio: return wire::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown: break;
  }
  return wire::UNKNOWN;
}

// Any reason not listed reads "refused"; OK never gets here, because on_signal stops at it first.
const char* refusal_text(wire::RequestResponse::Reason reason) {
  switch (reason) {
    case wire::RequestResponse::NOT_FOUND: return "not found";
    case wire::RequestResponse::NOT_ALLOWED: return "not allowed";
    case wire::RequestResponse::LIMIT_EXCEEDED: return "limit exceeded";
    case wire::RequestResponse::UNSUPPORTED_TYPE: return "unsupported type";
    default: return "refused";
  }
}

// Used in the text of a leave sent by the server.
const char* disconnect_text(wire::DisconnectReason reason) {
  switch (reason) {
    case wire::CLIENT_INITIATED: return "client initiated";
    case wire::DUPLICATE_IDENTITY: return "duplicate identity";
    case wire::SERVER_SHUTDOWN: return "server shutdown";
    case wire::PARTICIPANT_REMOVED: return "participant removed";
    case wire::ROOM_DELETED: return "room deleted";
    case wire::STATE_MISMATCH: return "state mismatch";
    case wire::JOIN_FAILURE: return "join failure";
    case wire::MIGRATION: return "migration";
    case wire::SIGNAL_CLOSE: return "signal closed";
    case wire::ROOM_CLOSED: return "room closed";
    default: return "unknown reason";
  }
}

// An ADM that never records: the call's audio comes only from our own sources, which push
// frames straight to the send streams. (Recorded ADM audio would be mixed into every stream.)
class NeverCapturer : public webrtc::TestAudioDeviceModule::Capturer {
 public:
  int SamplingFrequency() const override { return 48000; }
  int NumChannels() const override { return 1; }
  // Always answers false with an empty buffer, so the ADM never produces recorded audio.
  bool Capture(rtc::BufferT<int16_t>* buffer) override {
    buffer->Clear();
    return false;
  }
};

// Turns the callbacks of CreateOffer and CreateAnswer into one function: a description and empty
// text on success, null and the error message on failure. It takes ownership of the raw
// description WebRTC hands it.
class CreateSdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>,
                                  std::string)>;
  explicit CreateSdpObserver(Done done) : done_(std::move(done)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    done_(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc), {});
  }
  void OnFailure(webrtc::RTCError error) override { done_(nullptr, error.message()); }

 private:
  Done done_;
};

using SetDone = std::function<void(std::string)>;  // empty text: success

// Both set observers report through SetDone, so the callers in this file use one way to test for
// an error.
class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(SetDone done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    done_(error.ok() ? std::string{} : std::string(error.message()));
  }

 private:
  SetDone done_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(SetDone done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    done_(error.ok() ? std::string{} : std::string(error.message()));
  }

 private:
  SetDone done_;
};

// Wraps a new object in WebRTC's reference counting, the form in which observers are handed to the
// peer connection.
template <class T, class... Args>
rtc::scoped_refptr<T> make_ref(Args&&... args) {
  return rtc::scoped_refptr<T>(new rtc::RefCountedObject<T>(std::forward<Args>(args)...));
}

}  // namespace

// ---- event channel ----

void EventReceiver::Queue::push(RoomEvent event) {
  {
    std::lock_guard lock(mutex);
    // Once the queue has ended, pushes are silently dropped, so nothing follows the final
    // Disconnected.
    if (ended) return;
    events.push_back(std::move(event));
  }
  // Notifying after the lock is released keeps a woken receiver from blocking on it at once.
  ready.notify_all();
}

void EventReceiver::Queue::end() {
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  ready.notify_all();
}

// Blocks until an event, the queue's end or a stop request; after the end, queued events are still
// drained one per call before nullopt is returned. A receiver with no queue returns nullopt at
// once.
std::optional<RoomEvent> EventReceiver::recv(std::stop_token stop) {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, stop, [&] { return !queue_->events.empty() || queue_->ended; });
  if (queue_->events.empty()) return std::nullopt;
  RoomEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

// ---- tracks ----

struct LocalAudioTrack::Published {
  // A weak reference, so a published track does not keep the room alive; set_muted signals only
  // while it can lock the room.
  std::weak_ptr<Room::Impl> room;
  std::string sid;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> rtc_track;
};

LocalAudioTrack::LocalAudioTrack(std::string name, std::shared_ptr<NativeAudioSource> source)
    : name_(std::move(name)), cid_(random_id("TR_")), source_(std::move(source)) {}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::create_audio_track(
    std::string name, std::shared_ptr<NativeAudioSource> source) {
  return std::shared_ptr<LocalAudioTrack>(new LocalAudioTrack(std::move(name), std::move(source)));
}

bool LocalAudioTrack::is_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool LocalAudioTrack::is_muted() const {
  std::lock_guard lock(mutex_);
  return muted_;
}

// ---- the room ----

struct RoomInternals {
  // Moves the WebRTC track out and leaves Published holding null, so a later set_enabled has
  // nothing to reach.
  static rtc::scoped_refptr<webrtc::AudioTrackInterface> take_rtc_track(LocalAudioTrack& track) {
    std::lock_guard lock(track.mutex_);
    if (!track.published_) return nullptr;
    return std::move(track.published_->rtc_track);
  }
  // Called only after publishing has succeeded; from then on set_enabled and set_muted reach the
  // WebRTC track and the server.
  static void attach(LocalAudioTrack& track, std::shared_ptr<LocalAudioTrack::Published> published) {
    std::lock_guard lock(track.mutex_);
    track.published_ = std::move(published);
  }
};

struct Transport;

struct Room::Impl {
  explicit Impl(RoomOptions opts) : options(opts) {}

  RoomOptions options;
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queues;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  std::unique_ptr<SignalClient> signal;
  std::shared_ptr<EventReceiver::Queue> events = std::make_shared<EventReceiver::Queue>();

  // Signalling thread only.
  std::unique_ptr<Transport> publisher;
  std::unique_ptr<Transport> subscriber;
  // Transceivers published with DTX; their mids decide which m-sections of each answer get Opus
  // DTX switched on.
  std::vector<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>> dtx_transceivers;
  // Weak, so close can reach the tracks that are still alive without keeping them alive.
  std::vector<std::weak_ptr<LocalAudioTrack>> published_tracks;

  // Shared with the waiting callers.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<wire::JoinResponse> join;
  std::optional<std::string> lost;  // why the session ended on the server's side
  PcState publisher_state = PcState::kNew;
  PcState subscriber_state = PcState::kNew;
  // offers_created counts the offers started; offers_answered is the highest offer id whose answer
  // has been applied. publish_track compares the two to know when its own offer has been answered.
  std::uint64_t offers_created = 0;
  std::uint64_t offers_answered = 0;
  // Only the first negotiation failure is kept.
  std::optional<std::string> negotiation_error;
  struct PendingTrack {
    std::optional<wire::TrackInfo> info;
    std::optional<std::string> error;
  };
  // Keyed by the track's cid. An entry is created when publishing starts and filled by the
  // server's confirmation or refusal. Nothing here erases an entry, so a second publish of the
  // same track is refused.
  std::map<std::string, PendingTrack> pending_tracks;
  // Set once by close; it also wakes and ends every wait_for.
  bool closed = false;

  void start(bool server_on_loopback);
  Result<void> close(bool send_leave);
  void stop_threads();

  // Signalling thread.
  void on_signal(wire::SignalResponse&& response);
  void on_signal_lost(const std::string& why);
  void on_join(const wire::JoinResponse& join);
  void on_publisher_answer(const wire::SessionDescription& answer);
  void on_subscriber_offer(const wire::SessionDescription& offer);
  void on_trickle(const wire::TrickleRequest& trickle);
  Transport& ensure_transport(wire::SignalTarget target);
  void negotiate_publisher();
  void fail_negotiation(const std::string& why);
  void on_transport_state(wire::SignalTarget target, PcState state);

  void send(const wire::SignalRequest& request) {
    if (signal) signal->send(request);
  }
  void notify() { changed.notify_all(); }

  // Waits until `done` holds, the session ends or `limit` passes; gives the reason it stopped
  // waiting unless `done` held.
  template <class Pred>
  std::optional<std::string> wait_for(std::chrono::milliseconds limit, const std::string& what,
                                      Pred done) {
    std::unique_lock lock(mutex);
    // The predicate also stops on lost or closed, so a session that ends wakes the waiting caller
    // early.
    const bool ok = changed.wait_for(lock, limit, [&] { return done() || lost || closed; });
    // done is checked first, so a condition met just as the room closes still counts as success;
    // after it come closed, then lost, then the timeout.
    if (done()) return std::nullopt;
    if (closed) return "the room was closed";
    if (lost) return *lost;
    (void)ok;
    // E.g. "the server sent no join answer within 10 s".
    return what + " within " + seconds_text(limit);
  }
};

// One peer connection per signal target, which observes its own events; WebRTC calls these
// overrides on the signalling thread, so they may use the fields kept for that thread.
struct Transport : webrtc::PeerConnectionObserver {
  Transport(Room::Impl* room_in, wire::SignalTarget target_in) : room(room_in), target(target_in) {}

  Room::Impl* room;
  wire::SignalTarget target;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending_candidates;
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels;
  // offer_in_flight covers the time from CreateOffer until the answer is applied; a negotiation
  // asked for in that time sets renegotiate and runs once that answer lands.
  bool offer_in_flight = false;
  bool renegotiate = false;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    channels.push_back(std::move(channel));  // the server's own channels; kept open, unused
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  // Each local candidate is sent to the server at once as a trickle message, JSON-encoded as
  // candidate, sdpMid and sdpMLineIndex and tagged with this transport's target.
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    std::string sdp;
    if (!candidate->ToString(&sdp)) return;
    nlohmann::json init = {{"candidate", sdp},
                           {"sdpMid", candidate->sdp_mid()},
                           {"sdpMLineIndex", candidate->sdp_mline_index()}};
    wire::SignalRequest request;
    auto* trickle = request.mutable_trickle();
    trickle->set_candidateinit(init.dump());
    trickle->set_target(target);
    room->send(request);
  }
  void OnConnectionChange(PcState state) override { room->on_transport_state(target, state); }

  void add_candidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
    // A candidate that arrives before the remote description cannot be added yet, so it waits for
    // flush_candidates.
    if (!pc->remote_description()) {
      pending_candidates.push_back(std::move(candidate));
      return;
    }
    pc->AddIceCandidate(std::move(candidate), [](webrtc::RTCError) {
      // A candidate the connection cannot use is no error of the call: others may serve.
    });
  }

  void flush_candidates() {
    auto waiting = std::move(pending_candidates);
    // The clear makes the moved-from vector surely empty, because add_candidate may push back into
    // it when there is still no remote description.
    pending_candidates.clear();
    for (auto& candidate : waiting) add_candidate(std::move(candidate));
  }
};

// Starts network, worker and signalling threads, builds the ADM on the worker through a blocking
// call, then gives all of them to the factory.
void Room::Impl::start(bool server_on_loopback) {
  init_webrtc_once();
  network = rtc::Thread::CreateWithSocketServer();
  network->SetName("lk-network", nullptr);
  network->Start();
  worker = rtc::Thread::Create();
  worker->SetName("lk-worker", nullptr);
  worker->Start();
  signaling = rtc::Thread::Create();
  signaling->SetName("lk-signaling", nullptr);
  signaling->Start();
  task_queues = webrtc::CreateDefaultTaskQueueFactory();
  adm = worker->BlockingCall([this] {
    return rtc::scoped_refptr<webrtc::AudioDeviceModule>(webrtc::TestAudioDeviceModule::Create(
        task_queues.get(), std::make_unique<NeverCapturer>(),
        webrtc::TestAudioDeviceModule::CreateDiscardRenderer(48000, 1)));
  });
  // Opus is the only audio codec factory; the video factories are the built-in ones.
  factory = webrtc::CreatePeerConnectionFactory(
      network.get(), worker.get(), signaling.get(), adm, webrtc::CreateOpusAudioEncoderFactory(),
      webrtc::CreateOpusAudioDecoderFactory(), webrtc::CreateBuiltinVideoEncoderFactory(),
      webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr);
  if (server_on_loopback) {
    // A server on this machine is reached over loopback, which WebRTC leaves out by default.
    webrtc::PeerConnectionFactoryInterface::Options factory_options;
    // An ignore mask of 0 skips no network type.
    factory_options.network_ignore_mask = 0;
    factory->SetOptions(factory_options);
  }
}

// Drops the factory, then releases the ADM on the worker thread it was built on, and only then
// stops signalling, worker and network, in that order.
void Room::Impl::stop_threads() {
  factory = nullptr;
  if (worker) worker->BlockingCall([this] { adm = nullptr; });
  if (signaling) signaling->Stop();
  if (worker) worker->Stop();
  if (network) network->Stop();
}

// The closed flag is set under the lock first, so waiters give up and a second call returns at
// once. Then come, in order: the leave, the signal client's close, closing the connections,
// releasing the tracks, and stopping the threads.
Result<void> Room::Impl::close(bool send_leave) {
  {
    std::lock_guard lock(mutex);
    // A repeated close, including the destructor's after an explicit close, does nothing.
    if (closed) return ok_result();
    closed = true;
  }
  notify();
  if (signal) {
    if (send_leave) {
      wire::SignalRequest leave;
      leave.mutable_leave()->set_can_reconnect(false);
      leave.mutable_leave()->set_reason(wire::CLIENT_INITIATED);
      leave.mutable_leave()->set_action(wire::LeaveRequest::DISCONNECT);
      signal->send(leave);
    }
    signal->close(kCloseTimeout);
  }
  std::vector<rtc::scoped_refptr<webrtc::AudioTrackInterface>> rtc_tracks;
  if (signaling) {
    std::vector<std::shared_ptr<LocalAudioTrack>> tracks;
    // Data channels and connections are closed on the signalling thread, where the transports
    // live; the tracks still alive are collected there and both lists are cleared.
    signaling->BlockingCall([&] {
      for (Transport* t : {publisher.get(), subscriber.get()}) {
        if (!t || !t->pc) continue;
        for (auto& channel : t->channels) channel->Close();
        t->pc->Close();
      }
      for (auto& weak : published_tracks) {
        if (auto track = weak.lock()) tracks.push_back(std::move(track));
      }
      published_tracks.clear();
      dtx_transceivers.clear();
    });
    // Each WebRTC track is taken under its own track's lock, between the two signalling calls, and
    // then released on the signalling thread together with the transports.
    for (auto& track : tracks) {
      if (auto rtc_track = RoomInternals::take_rtc_track(*track)) {
        rtc_tracks.push_back(std::move(rtc_track));
      }
    }
    signaling->BlockingCall([&] {
      rtc_tracks.clear();
      publisher.reset();
      subscriber.reset();
    });
  }
  // The threads stop only after every WebRTC object above is gone.
  stop_threads();
  signal.reset();
  // A lost session has already pushed its own Disconnected; this one then comes last, and ending
  // the queue means nothing can follow it.
  events->push({RoomEvent::Kind::Disconnected, "client initiated"});
  events->end();
  return ok_result();
}

// Creates the target's transport on first use and returns the same one after that. Its ICE servers
// come from the join answer, so a transport made before the join has none.
Transport& Room::Impl::ensure_transport(wire::SignalTarget target) {
  auto& slot = target == wire::SUBSCRIBER ? subscriber : publisher;
  if (slot) return *slot;
  slot = std::make_unique<Transport>(this, target);
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  config.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
  {
    std::lock_guard lock(mutex);
    if (join) {
      for (const auto& server : join->ice_servers()) {
      webrtc::PeerConnectionInterface::IceServer ice;
      ice.urls.assign(server.urls().begin(), server.urls().end());
      ice.username = server.username();
      ice.password = server.credential();
      config.servers.push_back(std::move(ice));
      }
    }
  }
  webrtc::PeerConnectionDependencies deps(slot.get());
  auto created = factory->CreatePeerConnectionOrError(config, std::move(deps));
  // On failure the transport keeps a null pc, later calls return it without retrying, and callers
  // test pc before using it.
  if (!created.ok()) {
    fail_negotiation(std::string("could not create a peer connection: ") +
                     created.error().message());
    return *slot;
  }
  slot->pc = created.MoveValue();
  return *slot;
}

// Keeps only the first reason; waiters in connect and publish_track see it through their
// predicates.
void Room::Impl::fail_negotiation(const std::string& why) {
  {
    std::lock_guard lock(mutex);
    if (!negotiation_error) negotiation_error = why;
  }
  notify();
}

// Keeps only the first reason, but every loss still pushes its own Disconnected event.
void Room::Impl::on_signal_lost(const std::string& why) {
  {
    std::lock_guard lock(mutex);
    if (!lost) lost = why;
  }
  notify();
  events->push({RoomEvent::Kind::Disconnected, why});
}

// Runs on the signalling thread for each checked server message and routes it by its case.
void Room::Impl::on_signal(wire::SignalResponse&& response) {
  switch (response.message_case()) {
    case wire::SignalResponse::kJoin:
      on_join(response.join());
      break;
    case wire::SignalResponse::kAnswer:
      on_publisher_answer(response.answer());
      break;
    case wire::SignalResponse::kOffer:
      on_subscriber_offer(response.offer());
      break;
    case wire::SignalResponse::kTrickle:
      on_trickle(response.trickle());
      break;
    case wire::SignalResponse::kUpdate:
      // The event text carries only the number of participants in the update.
      events->push({RoomEvent::Kind::ParticipantsUpdated,
                    std::to_string(response.update().participants_size())});
      break;
    case wire::SignalResponse::kTrackPublished: {
      {
        std::lock_guard lock(mutex);
        // A confirmation for a cid this client is not waiting on is ignored.
        auto it = pending_tracks.find(response.track_published().cid());
        if (it != pending_tracks.end()) it->second.info = response.track_published().track();
      }
      notify();
      break;
    }
    case wire::SignalResponse::kRequestResponse: {
      const auto& answer = response.request_response();
      if (answer.reason() == wire::RequestResponse::OK) break;
      // Only refusals of an add-track request are acted on; other refused requests are dropped.
      if (answer.request_case() == wire::RequestResponse::kAddTrack) {
        std::string text = std::string("the server refused the track: ") +
                           refusal_text(answer.reason());
        // E.g. "the server refused the track: not allowed (message)".
        if (!answer.message().empty()) text += " (" + answer.message() + ")";
        {
          std::lock_guard lock(mutex);
          auto it = pending_tracks.find(answer.add_track().cid());
          if (it != pending_tracks.end()) it->second.error = text;
        }
        notify();
      }
      break;
    }
    case wire::SignalResponse::kLeave: {
      const std::string why =
          std::string("the server ended the session: ") + disconnect_text(response.leave().reason());
      // A leave from the server ends the session the same way a lost signal does: waiters stop and
      // a Disconnected event goes out.
      on_signal_lost(why);
      break;
    }
    case wire::SignalResponse::kMute:
      // The event carries the sid of the track the server muted.
      events->push({RoomEvent::Kind::TrackMuted, response.mute().sid()});
      break;
    case wire::SignalResponse::kRefreshToken:
      events->push({RoomEvent::Kind::RefreshToken, {}});
      break;
    default:
      break;  // pongs: any message counts as a sign of life for the signalling client
  }
}

// Stores the first join answer and builds the publisher with a reliable and a lossy data channel.
// Then it either prepares the subscriber or starts the publisher's offer, depending on which
// transport is primary.
void Room::Impl::on_join(const wire::JoinResponse& answer) {
  {
    std::lock_guard lock(mutex);
    if (join) return;  // one join per connection
    join = answer;
  }
  // The join is stored before this point, so the new transport gets its ICE servers.
  Transport& pub = ensure_transport(wire::PUBLISHER);
  if (pub.pc) {
    webrtc::DataChannelInit reliable;
    reliable.ordered = true;
    webrtc::DataChannelInit lossy;
    lossy.ordered = false;
    // Unordered with no retransmits: a lost message stays lost.
    lossy.maxRetransmits = 0;
    for (auto [label, init] : {std::pair{"_reliable", reliable}, std::pair{"_lossy", lossy}}) {
      auto channel = pub.pc->CreateDataChannelOrError(label, &init);
      if (!channel.ok()) {
        fail_negotiation(std::string("could not create the data channel ") + label + ": " +
                         channel.error().message());
        // The first channel failure stops the loop; connect sees it through negotiation_error.
        break;
      }
      pub.channels.push_back(channel.MoveValue());
    }
  }
  // With the subscriber primary, only its transport is prepared, for the offer it will receive;
  // otherwise this client's publisher offer starts the exchange.
  if (answer.subscriber_primary()) {
    ensure_transport(wire::SUBSCRIBER);
  } else {
    negotiate_publisher();
  }
  // Pinging starts only when the schedule is there and set, and a signal client is attached.
  if (auto ping = ping_schedule(answer); ping && *ping && signal) {
    signal->start_pinging((*ping)->interval, (*ping)->timeout);
  }
  // Wakes connect, whose first wait ends on the stored join.
  notify();
}

// At most one offer is in flight per publisher; any requests made meanwhile fold into a single
// renegotiation after its answer.
void Room::Impl::negotiate_publisher() {
  Transport& pub = ensure_transport(wire::PUBLISHER);
  if (!pub.pc) return;
  if (pub.offer_in_flight) {
    pub.renegotiate = true;
    return;
  }
  pub.offer_in_flight = true;
  pub.renegotiate = false;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex);
    // The id is taken under the lock because publish_track reads offers_created to learn which
    // answer it needs.
    id = ++offers_created;
  }
  // The callbacks hold their own pc reference, which keeps the connection alive until they run.
  auto pc = pub.pc;
  auto created = make_ref<CreateSdpObserver>(
      [this, pc, id](std::unique_ptr<webrtc::SessionDescriptionInterface> offer,
                     std::string error) {
        if (!offer) return fail_negotiation("could not create an offer: " + error);
        std::string sdp;
        offer->ToString(&sdp);
        // The offer goes to the server only after it is applied locally, carrying its id so the
        // answer can be matched.
        auto set = make_ref<SetLocalObserver>([this, sdp, id](std::string error) {
          if (!error.empty()) return fail_negotiation("could not apply the offer: " + error);
          wire::SignalRequest request;
          auto* desc = request.mutable_offer();
          desc->set_type("offer");
          desc->set_sdp(sdp);
          desc->set_id(static_cast<std::uint32_t>(id));
          send(request);
        });
        pc->SetLocalDescription(std::move(offer), set);
      });
  pc->CreateOffer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions{});
}

// Applies the server's answer to the publisher, after rewriting it to switch on Opus DTX for the
// m-sections of DTX transceivers.
void Room::Impl::on_publisher_answer(const wire::SessionDescription& answer) {
  if (!publisher || !publisher->pc) return;
  std::set<std::string> dtx_mids;
  for (const auto& transceiver : dtx_transceivers) {
    // Transceivers that have no mid yet are skipped.
    if (auto mid = transceiver->mid()) dtx_mids.insert(*mid);
  }
  const std::string sdp = dtx_mids.empty() ? answer.sdp() : with_opus_dtx(answer.sdp(), dtx_mids);
  webrtc::SdpParseError parse_error;
  auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, sdp, &parse_error);
  if (!desc) return fail_negotiation("the server's answer is not valid SDP: " + parse_error.description);
  // The answer's own id raises offers_answered, and max keeps an older answer from lowering it.
  const std::uint64_t answered = answer.id();
  auto set = make_ref<SetRemoteObserver>([this, answered](std::string error) {
    if (!error.empty()) return fail_negotiation("could not apply the server's answer: " + error);
    if (!publisher) return;
    // Clearing offer_in_flight before the renegotiate check is what lets negotiate_publisher start
    // the deferred offer.
    publisher->offer_in_flight = false;
    // Candidates received before the answer are added now that a remote description exists.
    publisher->flush_candidates();
    {
      std::lock_guard lock(mutex);
      offers_answered = std::max(offers_answered, answered);
    }
    notify();
    if (publisher->renegotiate) negotiate_publisher();
  });
  publisher->pc->SetRemoteDescription(std::move(desc), set);
}

// Answers the server's subscriber offer in chained steps: apply it as remote, create an answer,
// apply that as local, then send it with the offer's id.
void Room::Impl::on_subscriber_offer(const wire::SessionDescription& offer) {
  Transport& sub = ensure_transport(wire::SUBSCRIBER);
  if (!sub.pc) return;
  webrtc::SdpParseError parse_error;
  auto desc = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer.sdp(), &parse_error);
  if (!desc) return fail_negotiation("the server's offer is not valid SDP: " + parse_error.description);
  const std::uint32_t id = offer.id();
  auto pc = sub.pc;
  auto set_remote = make_ref<SetRemoteObserver>([this, pc, id](std::string error) {
    if (!error.empty()) return fail_negotiation("could not apply the server's offer: " + error);
    if (!subscriber) return;
    // Candidates that arrived before the offer are added now that it is applied.
    subscriber->flush_candidates();
    auto created = make_ref<CreateSdpObserver>(
        [this, pc, id](std::unique_ptr<webrtc::SessionDescriptionInterface> answer,
                       std::string error) {
          if (!answer) return fail_negotiation("could not create an answer: " + error);
          std::string sdp;
          answer->ToString(&sdp);
          auto set_local = make_ref<SetLocalObserver>([this, sdp, id](std::string error) {
            if (!error.empty()) return fail_negotiation("could not apply the answer: " + error);
            wire::SignalRequest request;
            auto* desc = request.mutable_answer();
            desc->set_type("answer");
            desc->set_sdp(sdp);
            desc->set_id(id);
            send(request);
          });
          pc->SetLocalDescription(std::move(answer), set_local);
        });
    pc->CreateAnswer(created.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions{});
  });
  pc->SetRemoteDescription(std::move(desc), set_remote);
}

// Candidates that come before the join are dropped, as are undecodable ones, which are reported,
// and ones WebRTC cannot parse, which are not.
void Room::Impl::on_trickle(const wire::TrickleRequest& trickle) {
  {
    std::lock_guard lock(mutex);
    if (!join) return;
  }
  auto decoded = decode_trickle(trickle);
  if (!decoded) return report_dropped_signal_message(decoded.error());
  if (decoded->candidate.empty()) return;  // end of candidates
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
      decoded->sdp_mid, decoded->sdp_mline_index, decoded->candidate, &parse_error));
  if (!parsed) return;
  // A candidate for a target with no transport yet creates that transport.
  Transport& transport = ensure_transport(decoded->target);
  if (transport.pc) transport.add_candidate(std::move(parsed));
}

// Stores the state under the lock for waiters, and also pushes it as an event such as "publisher
// connected".
void Room::Impl::on_transport_state(wire::SignalTarget target, PcState state) {
  {
    std::lock_guard lock(mutex);
    (target == wire::SUBSCRIBER ? subscriber_state : publisher_state) = state;
  }
  notify();
  events->push({RoomEvent::Kind::ConnectionStateChanged,
                std::string(target == wire::SUBSCRIBER ? "subscriber " : "publisher ") +
                    state_name(state)});
}

// ---- public surface ----

Room::Room(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction closes with a leave message; after an explicit close it does nothing.
Room::~Room() {
  if (impl_) (void)impl_->close(true);
}

Result<Room::Connected> Room::connect(const std::string& url, const std::string& token,
                                      const RoomOptions& options) {
  auto endpoint = make_signal_endpoint(
      url, SignalQuery{token, options.auto_subscribe, "cpp", build::kVersion, kProtocolVersion});
  if (!endpoint) return make_error(endpoint.error());

  const auto started = Clock::now();
  auto impl = std::make_shared<Impl>(options);
  const std::string& host = endpoint->host;
  // "localhost", "::1" and any host starting with "127." count as loopback, which switches on
  // loopback networking in start.
  impl->start(host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0);
  Impl* raw = impl.get();
  SignalClient::Callbacks callbacks;
  // The callbacks hold a raw Impl pointer and post all their work to the signalling thread, so
  // every handler runs there.
  callbacks.on_response = [raw](wire::SignalResponse&& response) {
    raw->signaling->PostTask([raw, response = std::move(response)]() mutable {
      // Messages that fail the check are reported and dropped before dispatch.
      if (auto checked = check_signal_response(response); !checked) return report_dropped_signal_message(checked.error());
      try {
        raw->on_signal(std::move(response));
      } catch (const std::exception& e) {
        // Nothing may escape on the signalling thread: it would end the whole process mid-call.
        report_dropped_signal_message(e.what());
      }
    });
  };
  callbacks.on_lost = [raw](const std::string& why) {
    raw->signaling->PostTask([raw, why] { raw->on_signal_lost(why); });
  };
  auto client = SignalClient::connect(*endpoint, std::move(callbacks), options.join_timeout);
  if (!client) {
    (void)impl->close(false);
    return make_error(client.error());
  }
  impl->signal = std::move(*client);
  impl->signal->start();

  // The join wait gets what is left of join_timeout after connecting, at least 1 ms: a 10 s
  // timeout with a 3 s connect leaves 7 s.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
      options.join_timeout - (Clock::now() - started));
  if (auto why = impl->wait_for(std::max(remaining, 1ms), "the server sent no join answer",
                                [&] { return impl->join.has_value(); })) {
    (void)impl->close(false);
    return make_error(*why);
  }
  // Read once under the lock; on_join never replaces a join that is already set.
  const bool subscriber_primary = [&] {
    std::lock_guard lock(impl->mutex);
    return impl->join->subscriber_primary();
  }();
  // Also ends on kFailed or on a negotiation error, so those fail without waiting out the timeout;
  // the block below tells them apart. wait_for calls this with the mutex held.
  auto primary_up = [&] {
    const PcState state = subscriber_primary ? impl->subscriber_state : impl->publisher_state;
    return state == PcState::kConnected || state == PcState::kFailed ||
           impl->negotiation_error.has_value();
  };
  if (auto why = impl->wait_for(options.peer_connection_timeout,
                                "the media connection was not established", primary_up)) {
    (void)impl->close(true);
    return make_error(*why);
  }
  {
    std::unique_lock lock(impl->mutex);
    std::optional<std::string> failure = impl->negotiation_error;
    const PcState state = subscriber_primary ? impl->subscriber_state : impl->publisher_state;
    // A failed primary with no recorded error gets its own text.
    if (!failure && state == PcState::kFailed) failure = "the media connection failed";
    if (failure) {
      // Unlocked first because close takes the same mutex.
      lock.unlock();
      (void)impl->close(true);
      return make_error(*failure);
    }
  }
  // Connected is queued behind any state-change events already pushed while joining.
  impl->events->push({RoomEvent::Kind::Connected, {}});
  auto queue = impl->events;
  return Connected{std::shared_ptr<Room>(new Room(std::move(impl))), EventReceiver(queue)};
}

// Empty until a join answer arrives; the lock is needed because the join is written on the
// signalling thread.
std::string Room::name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->join ? impl_->join->room().name() : std::string{};
}

std::string Room::sid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->join ? impl_->join->room().sid() : std::string{};
}

Result<void> Room::close() { return impl_->close(true); }

std::string LocalParticipant::identity() const {
  std::lock_guard lock(room_->impl_->mutex);
  return room_->impl_->join ? room_->impl_->join->participant().identity() : std::string{};
}

std::string LocalParticipant::sid() const {
  std::lock_guard lock(room_->impl_->mutex);
  return room_->impl_->join ? room_->impl_->join->participant().sid() : std::string{};
}

// Publishes in three steps with waits: the server confirms the add-track request, the track gets a
// send-only transceiver on the publisher, and then an offer made after that transceiver is
// answered while the publisher is connected.
Result<LocalTrackPublication> LocalParticipant::publish_track(
    const std::shared_ptr<LocalAudioTrack>& track, const TrackPublishOptions& options) {
  Room::Impl& impl = *room_->impl_;
  if (!track || !track->source()) return make_error("no track to publish");
  if (options.preconnect_buffer) return make_error("a pre-connect buffer is not supported");
  const bool muted = track->is_muted();
  std::string participant_sid;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.closed) return make_error("the room is closed");
    if (impl.lost) return make_error(*impl.lost);
    // The cid marks the track as pending, and the same track object cannot be published twice.
    if (impl.pending_tracks.count(track->cid())) return make_error("the track is already published");
    impl.pending_tracks[track->cid()] = {};
    // connect returns a room only after the join has arrived, so join is set here.
    participant_sid = impl.join->participant().sid();
  }

  wire::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(track->cid());
  add->set_name(track->name());
  add->set_type(wire::AUDIO);
  add->set_muted(muted);
  // DTX and RED go to the server as inverted disable flags, and stereo is always off.
  add->set_disable_dtx(!options.dtx);
  add->set_source(wire_source(options.source));
  add->set_disable_red(!options.red);
  add->set_stereo(false);
  impl.send(request);

  const std::string cid = track->cid();
  if (auto why = impl.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   kTrackPublishedTimeout),
                               "the server did not confirm the track", [&] {
                                 // operator[] finds the entry made above instead of inserting one.
                                 const auto& p = impl.pending_tracks[cid];
                                 return p.info.has_value() || p.error.has_value();
                               })) {
    return make_error(*why);
  }
  wire::TrackInfo info;
  {
    std::lock_guard lock(impl.mutex);
    const auto& pending = impl.pending_tracks[cid];
    if (pending.error) return make_error(*pending.error);
    info = *pending.info;
  }

  std::uint64_t needed_answer = 0;
  std::string failure;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> rtc_track;
  // Track, transceiver and negotiation work runs on the signalling thread, which owns the
  // transports.
  impl.signaling->BlockingCall([&] {
    Transport& pub = impl.ensure_transport(wire::PUBLISHER);
    if (!pub.pc) {
      failure = "no publisher connection";
      return;
    }
    // The WebRTC track id is the cid, and its source is the native source's WebRTC object.
    rtc_track = impl.factory->CreateAudioTrack(cid, track->source()->rtc());
    rtc_track->set_enabled(track->is_enabled());
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    // The stream id is "participant sid|track sid", which ties the media to the confirmed track.
    init.stream_ids = {participant_sid + "|" + info.sid()};
    webrtc::RtpEncodingParameters encoding;
    encoding.max_bitrate_bps = static_cast<int>(
        options.audio_encoding ? options.audio_encoding->max_bitrate : kDefaultAudioMaxBitrate);
    init.send_encodings = {encoding};
    auto added = pub.pc->AddTransceiver(rtc_track, init);
    if (!added.ok()) {
      failure = std::string("could not add the audio transceiver: ") + added.error().message();
      return;
    }
    auto transceiver = added.MoveValue();
    auto capabilities = impl.factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO);
    std::vector<webrtc::RtpCodecCapability> preferred;
    auto take = [&](const char* name) {
      for (const auto& codec : capabilities.codecs) {
        if (absl::EqualsIgnoreCase(codec.name, name)) preferred.push_back(codec);
      }
    };
    // Codec order: red first when enabled, then opus, then every other codec in capability order.
    if (options.red) take("red");
    take("opus");
    for (const auto& codec : capabilities.codecs) {
      if (!absl::EqualsIgnoreCase(codec.name, "red") && !absl::EqualsIgnoreCase(codec.name, "opus")) {
        preferred.push_back(codec);
      }
    }
    if (auto set = transceiver->SetCodecPreferences(preferred); !set.ok()) {
      failure = std::string("could not set the codec order: ") + set.message();
      return;
    }
    // Only DTX transceivers are recorded, for the answer rewrite.
    if (options.dtx) impl.dtx_transceivers.push_back(transceiver);
    impl.published_tracks.push_back(track);
    {
      std::lock_guard lock(impl.mutex);
      // The offer carrying this transceiver is the next one created; if an offer is in flight,
      // negotiate_publisher defers it, and that deferred offer then gets this number.
      needed_answer = impl.offers_created + 1;
    }
    impl.negotiate_publisher();
  });
  if (!failure.empty()) return make_error(failure);

  if (auto why = impl.wait_for(impl.options.peer_connection_timeout,
                               "the audio track was not negotiated", [&] {
                                 // Success needs both the answer to that offer and a connected
                                 // publisher; a failed publisher or any negotiation error, even
                                 // one recorded earlier, ends the wait first.
                                 return impl.negotiation_error.has_value() ||
                                        impl.publisher_state == PcState::kFailed ||
                                        (impl.offers_answered >= needed_answer &&
                                         impl.publisher_state == PcState::kConnected);
                               })) {
    return make_error(*why);
  }
  {
    std::lock_guard lock(impl.mutex);
    if (impl.negotiation_error) return make_error(*impl.negotiation_error);
    if (impl.publisher_state == PcState::kFailed) {
      return make_error("the publisher connection failed");
    }
  }
  // Attached only after success; from here on set_enabled and set_muted reach WebRTC and the
  // server.
  RoomInternals::attach(*track, std::make_shared<LocalAudioTrack::Published>(
                                    LocalAudioTrack::Published{room_->impl_, info.sid(), rtc_track}));
  impl.events->push({RoomEvent::Kind::LocalTrackPublished, info.sid()});
  return LocalTrackPublication{info.sid(), info.name(), info.mime_type()};
}

// Stores the flag under the lock and applies it to a copied WebRTC track reference outside the
// lock.
void LocalAudioTrack::set_enabled(bool enabled) {
  rtc::scoped_refptr<webrtc::AudioTrackInterface> rtc_track;
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    if (published_) rtc_track = published_->rtc_track;
  }
  if (rtc_track) rtc_track->set_enabled(enabled);
}

// An unchanged value returns before anything is sent; an unpublished track, or one whose room is
// gone, only stores the flag.
void LocalAudioTrack::set_muted(bool muted) {
  std::shared_ptr<Room::Impl> room;
  std::string sid;
  {
    std::lock_guard lock(mutex_);
    if (muted_ == muted) return;
    muted_ = muted;
    if (published_) {
      room = published_->room.lock();
      sid = published_->sid;
    }
  }
  if (!room) return;
  wire::SignalRequest request;
  request.mutable_mute()->set_sid(sid);
  request.mutable_mute()->set_muted(muted);
  // Holding the room's lock makes the closed check and the send one step with respect to close.
  std::lock_guard lock(room->mutex);
  if (!room->closed) room->send(request);
}

}  // namespace tavrix::livekit
