// The LiveKit client against the LiveKit test server, whose real WebRTC peer decodes what we publish.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/runtime.h"
#include "media/livekit/room.h"
#include "standin.h"

namespace tavrix::livekit {
namespace {

using test::Standin;
using test::TokenGrant;
using test::mint_token;

// Feeds a sine tone in 10 ms frames at real-time pace until stopped.
class ToneFeeder {
 public:
  // The thread starts inside the initializer. errors_ is declared before thread_, so it exists
  // before the thread can increment it. On destruction, thread_ goes first: the jthread requests
  // stop and joins while errors_ is still alive.
  ToneFeeder(std::shared_ptr<NativeAudioSource> source, double hz)
      : thread_([this, source, hz](std::stop_token stop) {
          // 480 samples is 10 ms of mono audio at 48000 Hz.
          std::vector<std::int16_t> frame(480);
          double phase = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            for (auto& s : frame) {
              // An amplitude of 8000 stays well inside the int16 range, so the cast never
              // overflows.
              s = static_cast<std::int16_t>(8000 * std::sin(phase));
              // The phase advances by 2π·hz/48000 per sample; at 440 Hz that is about 0.0576 rad.
              phase += 2 * M_PI * hz / 48000;
            }
            auto result = source->capture_frame({frame, 48000, 1, 480});
            if (!result) errors_++;
            // The next deadline is advanced from the previous one, not from now. Time spent in
            // capture_frame therefore does not add drift to the 10 ms pace.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  int errors() const { return errors_; }

 private:
  std::atomic<int> errors_{0};
  std::jthread thread_;
};

// The contains and empty checks must come first: operator[] on a const json with a missing key is
// not allowed. The function returns null until the server has recorded a session.
const nlohmann::json* first_session(const nlohmann::json& results) {
  if (!results.contains("sessions") || results["sessions"].empty()) return nullptr;
  return &results["sessions"][0];
}

// The feeder runs before connect and publish, so frames are already flowing when the track is
// published. Four seconds of publishing must leave at least three seconds that the peer decoded,
// with a dominant frequency within 5 Hz of 440.
TEST(RoomStandin, PublishesAToneThePeerDecodes) {
  Standin standin;
  auto source = std::make_shared<NativeAudioSource>(AudioSourceOptions{}, 48000, 1, 0);
  ToneFeeder feeder(source, 440);
  auto connected = Room::connect(standin.url(), mint_token({}));
  ASSERT_TRUE(connected) << connected.error();
  auto track = LocalAudioTrack::create_audio_track("microphone", source);
  TrackPublishOptions options;
  options.source = TrackSource::Microphone;
  auto publication = connected->room->local_participant().publish_track(track, options);
  ASSERT_TRUE(publication) << publication.error();
  EXPECT_EQ(publication->name, "microphone");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(connected->room->close());
  // The server sets a session's "closed" entry only once the session ends, so this waits up to 5 s
  // for the close to be recorded.
  auto results = standin.wait_results(
      [](const nlohmann::json& r) {
        auto* s = first_session(r);
        return s && !(*s)["closed"].is_null();
      },
      5);
  auto* session = first_session(results);
  ASSERT_NE(session, nullptr) << results.dump(2);
  ASSERT_EQ((*session)["tracks"].size(), 1u);
  const auto& t = (*session)["tracks"][0];
  EXPECT_EQ(t["name"], "microphone");
  EXPECT_EQ(t["source"], "MICROPHONE");
  EXPECT_GE(t["audio"]["seconds"].get<double>(), 3.0);
  EXPECT_NEAR(t["audio"]["dominantHz"].get<double>(), 440, 5);
  EXPECT_TRUE((*session)["closed"]["leaveReceived"].get<bool>());
  // Every capture_frame call succeeded, including those made before the room existed.
  EXPECT_EQ(feeder.errors(), 0);
}

// Each rfind(prefix, 0) == 0 is a prefix check. The tail of each message, such as the OS error
// text after the colon, is left free.
TEST(RoomStandin, RefusalsAndUnreachableServersAreReadable) {
  Standin standin;
  TokenGrant wrong;
  // Any secret other than the server's makes the HMAC signature fail, which the server answers
  // with 401.
  wrong.api_secret = "not-the-secret-not-the-secret-000";
  auto refused = Room::connect(standin.url(), mint_token(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("the server refused the signalling connection: HTTP 401 Unauthorized: invalid token", 0), 0u)
      << refused.error();
  // Inside the private network namespace nothing listens on port 1, so the TCP connect itself
  // fails.
  auto closed_port = Room::connect("ws://127.0.0.1:1", mint_token({}));
  ASSERT_FALSE(closed_port);
  EXPECT_EQ(closed_port.error().rfind("could not connect to 127.0.0.1:1: ", 0), 0u) << closed_port.error();
  // A path other than the server's signalling path is answered with 404 before any upgrade.
  auto not_livekit = Room::connect(standin.url() + "/elsewhere", mint_token({}));
  ASSERT_FALSE(not_livekit);
  EXPECT_EQ(not_livekit.error().rfind("the server refused the signalling connection: HTTP 404", 0), 0u)
      << not_livekit.error();
}

// Behind TLS with the test certificate (trusted through the system store, as a production
// server's would be): reached by address and by name, under both secure schemes; a certificate
// nothing trusts and a server that speaks no TLS are refused in the handshake.
TEST(RoomStandin, TlsServersAreVerifiedByAddressAndName) {
  // One TLS server takes three connections: by address, by name, and through the https scheme with
  // a trailing slash. Each one is closed before the next opens.
  Standin tls(Standin::tls_args());
  const std::string port = std::to_string(tls.port());
  for (const std::string& url :
       {"wss://127.0.0.1:" + port, "wss://localhost:" + port, "https://localhost:" + port + "/"}) {
    auto connected = Room::connect(url, mint_token({}));
    ASSERT_TRUE(connected) << url << ": " << connected.error();
    EXPECT_TRUE(connected->room->close());
  }
  // Waits until three sessions exist and every one has a "closed" entry. The size check comes
  // first, so fewer than three sessions counts as not done.
  const auto results = tls.wait_results(
      [](const nlohmann::json& r) {
        if (r["sessions"].size() < 3) return false;
        for (const auto& s : r["sessions"]) {
          if (s["closed"].is_null()) return false;
        }
        return true;
      },
      5);
  ASSERT_EQ(results["sessions"].size(), 3u) << results.dump(2);
  for (const auto& s : results["sessions"]) {
    EXPECT_TRUE(s["tls"].is_object());
    EXPECT_TRUE(s["closed"]["leaveReceived"].get<bool>());
  }

  // This server presents a certificate that the system store does not trust. The plain server
  // speaks no TLS at all, so a TLS client reading its reply fails the handshake.
  Standin untrusted({"--tls-cert", (Standin::pki() / "untrusted.crt").string(), "--tls-key",
                     (Standin::pki() / "untrusted.key").string()});
  Standin plain;
  const struct {
    std::string url;
    std::string error;
  } refusals[] = {
      {"wss://127.0.0.1:" + std::to_string(untrusted.port()), "certificate verify failed"},
      {"wss://127.0.0.1:" + std::to_string(plain.port()), "wrong version number"},
  };
  for (const auto& [url, error] : refusals) {
    auto refused = Room::connect(url, mint_token({}));
    ASSERT_FALSE(refused) << url;
    const std::string where = url.substr(6);
    EXPECT_EQ(refused.error().rfind("TLS handshake with " + where + " failed: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find(error), std::string::npos) << refused.error();
  }
  // Both handshakes failed before any signalling, so neither server recorded a session.
  EXPECT_TRUE(untrusted.results()["sessions"].empty());
  EXPECT_TRUE(plain.results()["sessions"].empty());
}

TEST(RoomStandin, ASubscriberPrimarySessionIsAnsweredAndPublishes) {
  // This option makes the server treat the subscriber connection as primary; the room must answer
  // its offer and still publish over the publisher connection.
  Standin standin({"--subscriber-primary", "on"});
  auto source = std::make_shared<NativeAudioSource>(AudioSourceOptions{}, 48000, 1, 0);
  ToneFeeder feeder(source, 660);
  auto connected = Room::connect(standin.url(), mint_token({}));
  ASSERT_TRUE(connected) << connected.error();
  TrackPublishOptions options;
  options.source = TrackSource::Microphone;
  auto publication = connected->room->local_participant().publish_track(
      LocalAudioTrack::create_audio_track("microphone", source), options);
  ASSERT_TRUE(publication) << publication.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_TRUE(connected->room->close());
  // The event channel ends with the room: the last event is the disconnection.
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token t) {
    tavrix::sleep_for(std::chrono::seconds(5), t);
    give_up.request_stop();
  });
  std::optional<RoomEvent> last;
  while (auto event = connected->events.recv(give_up.get_token())) last = event;
  // If give_up was requested, the loop ended because of the timer rather than because the channel
  // closed.
  EXPECT_FALSE(give_up.stop_requested()) << "the event channel did not end";
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, RoomEvent::Kind::Disconnected);
  auto results = standin.wait_results(
      [](const nlohmann::json& r) {
        auto* s = first_session(r);
        return s && !(*s)["closed"].is_null();
      },
      5);
  auto* session = first_session(results);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE((*session)["subscriberPrimary"].get<bool>());
  EXPECT_NEAR((*session)["tracks"][0]["audio"]["dominantHz"].get<double>(), 660, 5);
}

}  // namespace
}  // namespace tavrix::livekit

int main(int argc, char** argv) {
  // The namespace is entered first, before gtest or any test starts a thread, as
  // enter_private_network requires.
  tavrix::test::enter_private_network();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
