#pragma once
// Reading what a LiveKit server sends, before the room acts on it: the protobuf frame and the
// JSON that some of its messages carry. Every field the room uses is checked here, so that a
// malformed message is refused with a reason (the room then drops it with one line on standard
// error) instead of failing inside the room's signalling thread.
//
// Functions of their input only: no network, no WebRTC, no state. The fuzz target
// fuzz/fuzz_signal.cpp runs them on arbitrary bytes.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/livekit/signal.pb.h"

namespace tavrix::livekit {

// One binary WebSocket frame as a server message; refused when it is no valid protobuf of that
// message.
Result<wire::SignalResponse> decode_signal_frame(const void* data, std::size_t size);

// An ICE candidate from the server, as its trickle carries it (the JSON form of
// RTCIceCandidateInit).
struct TrickleCandidate {
  wire::SignalTarget target = wire::PUBLISHER;
  std::string candidate;  // empty: the server has no more candidates
  std::string sdp_mid;    // empty: none given (null or absent); the line index then decides
  int sdp_mline_index = 0;
};

Result<TrickleCandidate> decode_trickle(const wire::TrickleRequest& trickle);
// The JSON inside a trickle alone.
Result<TrickleCandidate> decode_candidate_init(std::string_view json);

// The ping schedule of a join answer: none when the server asks for no pings.
struct PingSchedule {
  std::chrono::seconds interval;
  std::chrono::seconds timeout;  // the server's, but never less than two intervals
};
Result<std::optional<PingSchedule>> ping_schedule(const wire::JoinResponse& join);

// Checks every field of `response` that the room reads; ok when the room may act on it.
Result<void> check_signal_response(const wire::SignalResponse& response);

// The one line on standard error for a server message that is dropped; the call goes on.
void report_dropped_signal_message(std::string_view why);

}  // namespace tavrix::livekit
