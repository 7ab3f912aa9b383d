// The room against a signalling server that sends what it likes: a WebSocket server that plays a
// fixed list of frames after the upgrade. Messages the room cannot use are dropped with one line
// each, and the call's process goes on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/livekit/room.h"
#include "media/livekit/signal.pb.h"

namespace tavrix::livekit {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Serves exactly one client. It accepts one TCP connection on a loopback port the kernel picks,
// completes the WebSocket upgrade, and writes each scripted frame in order. Any failed step just
// ends the thread, so the test sees only what the room logs and returns.
class ScriptedSignalServer {
 public:
  // The acceptor is bound in the initializer list, before the thread starts. This means url() can
  // be read right away, and a client that connects before the thread reaches accept waits in the
  // backlog.
  explicit ScriptedSignalServer(std::vector<std::string> frames)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, frames = std::move(frames)] {
      boost::beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) return;
      // Protobuf frames go out as binary WebSocket messages, including the deliberately broken
      // ones.
      ws.binary(true);
      for (const auto& frame : frames) {
        ws.write(net::buffer(frame), ec);
        if (ec) return;
      }
      // After the script ends, the server reads and discards until the client closes or errors.
      // The session therefore ends from the room's side, after it has handled the leave frame.
      boost::beast::flat_buffer buffer;
      while (!ec) ws.read(buffer, ec);  // until the client goes
    });
  }
  // A blocking accept can only be woken by shutting down the listening socket. Without that, the
  // join would wait forever in a test that never connects.
  ~ScriptedSignalServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept that nobody answered
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Member order matters: io_ and acceptor_ are declared before thread_, so both exist before the
  // lambda that uses them starts running.
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One serialized SignalResponse becomes one WebSocket message.
std::string frame(const wire::SignalResponse& response) { return response.SerializeAsString(); }

// The candidate-init text goes into the trickle unchanged, so malformed JSON can be scripted. The
// target is an int so that a value outside the enum, such as 7 below, can be cast in.
std::string trickle(const std::string& candidate_init, int target = wire::PUBLISHER) {
  wire::SignalResponse r;
  r.mutable_trickle()->set_candidateinit(candidate_init);
  r.mutable_trickle()->set_target(static_cast<wire::SignalTarget>(target));
  return frame(r);
}

// Counts lines, not occurrences: a line that holds the needle twice still adds one.
int lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// The script is a join, nine trickle or raw frames, then a leave. Only the first trickle, whose
// null sdpMid stands for "none given", is usable. The other eight are each dropped with one line:
// two with a non-string sdpMid, one with index -1, one with a string index, one with a numeric
// candidate, one with non-JSON text, one with unknown target 7, and one with bytes that are no
// protobuf.
TEST(RoomSignal, MalformedMessagesAreDroppedAndTheRoomGoesOn) {
  wire::SignalResponse join;
  join.mutable_join()->mutable_room()->set_name("r");
  join.mutable_join()->mutable_participant()->set_sid("PA_1");
  join.mutable_join()->mutable_participant()->set_identity("desktop");
  wire::SignalResponse leave;
  leave.mutable_leave()->set_reason(wire::ROOM_DELETED);
  const std::string host = R"("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0")";
  ScriptedSignalServer server({
      frame(join),
      trickle(R"({"candidate":)" + host + R"(,"sdpMid":null,"sdpMLineIndex":0})"),  // null: none given, kept
      trickle(R"({"candidate":)" + host + R"(,"sdpMid":0,"sdpMLineIndex":0})"),
      trickle(R"({"candidate":)" + host + R"(,"sdpMid":["0"]})"),
      trickle(R"({"candidate":)" + host + R"(,"sdpMid":"0","sdpMLineIndex":-1})"),
      trickle(R"({"candidate":)" + host + R"(,"sdpMid":"0","sdpMLineIndex":"0"})"),
      trickle(R"({"candidate":17})"),
      trickle("not json"),
      trickle(R"({"candidate":)" + host + "}", 7),
      std::string("\xff\xff\xff", 3),  // no protobuf at all
      frame(leave),
  });
  ::testing::internal::CaptureStderr();
  RoomOptions options;
  // Both timeouts are far longer than the script takes, so connect can only end because of the
  // scripted leave, not a timeout.
  options.join_timeout = std::chrono::milliseconds(20'000);
  options.peer_connection_timeout = std::chrono::milliseconds(20'000);
  auto connected = Room::connect(server.url(), "token", options);
  // Only stderr written during connect is captured, so the counts below cover exactly the scripted
  // frames.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "the server ended the session: room deleted");
  // The prefix appears once per dropped frame, giving 8. The join, the kept null-sdpMid trickle
  // and the leave add no lines.
  EXPECT_EQ(lines_with(err, "Orvane LiveKit signalling message dropped: "), 8) << err;
  EXPECT_EQ(lines_with(err, "sdpMid is not a string"), 2) << err;
  EXPECT_EQ(lines_with(err, "sdpMLineIndex is out of range"), 1) << err;
}

}  // namespace
}  // namespace tavrix::livekit
