#include "media/livekit/signal_decode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iostream>

#include <nlohmann/json.hpp>

namespace tavrix::livekit {

namespace {

// Longer than any interval a server has reason to ask for; it also keeps the timer's arithmetic
// far from overflowing.
constexpr std::int64_t kMaxPingSeconds = 24 * 60 * 60;
constexpr int kMaxSdpMLineIndex = 65535;  // an unsigned short in RTCIceCandidateInit

}  // namespace

Result<wire::SignalResponse> decode_signal_frame(const void* data, std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) return make_error("the message is too large");
  wire::SignalResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return make_error("the message is no valid signal response");
  return response;
}

Result<TrickleCandidate> decode_candidate_init(std::string_view json) {
  const auto init = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (init.is_discarded() || !init.is_object()) return make_error("the candidate is not a JSON object");
  TrickleCandidate out;
  const auto candidate = init.find("candidate");
  if (candidate == init.end() || !candidate->is_string()) return make_error("the candidate has no candidate text");
  out.candidate = candidate->get<std::string>();
  if (const auto mid = init.find("sdpMid"); mid != init.end() && !mid->is_null()) {
    if (!mid->is_string()) return make_error("the candidate's sdpMid is not a string");
    out.sdp_mid = mid->get<std::string>();
  }
  if (const auto index = init.find("sdpMLineIndex"); index != init.end() && !index->is_null()) {
    if (!index->is_number_integer()) return make_error("the candidate's sdpMLineIndex is not a whole number");
    // Negative numbers are the only integers the reader does not keep as unsigned; a huge one is
    // compared before it is narrowed, so it cannot wrap into a valid index.
    if (!index->is_number_unsigned() || index->get<std::uint64_t>() > kMaxSdpMLineIndex)
      return make_error("the candidate's sdpMLineIndex is out of range");
    out.sdp_mline_index = static_cast<int>(index->get<std::uint64_t>());
  }
  return out;
}

Result<TrickleCandidate> decode_trickle(const wire::TrickleRequest& trickle) {
  if (trickle.target() != wire::PUBLISHER && trickle.target() != wire::SUBSCRIBER)
    return make_error("the trickle names no known connection");
  auto candidate = decode_candidate_init(trickle.candidateinit());
  if (!candidate) return make_error(candidate.error());
  candidate->target = trickle.target();
  return candidate;
}

Result<std::optional<PingSchedule>> ping_schedule(const wire::JoinResponse& join) {
  const std::int64_t interval = join.ping_interval();
  const std::int64_t timeout = join.ping_timeout();
  if (interval < 0 || timeout < 0 || interval > kMaxPingSeconds || timeout > kMaxPingSeconds)
    return make_error("the join answer's ping interval or timeout is out of range");
  if (interval == 0) return std::optional<PingSchedule>();
  return std::optional<PingSchedule>(
      PingSchedule{std::chrono::seconds(interval), std::chrono::seconds(std::max(timeout, interval * 2))});
}

Result<void> check_signal_response(const wire::SignalResponse& response) {
  switch (response.message_case()) {
    case wire::SignalResponse::kJoin:
      if (auto ping = ping_schedule(response.join()); !ping) return make_error(ping.error());
      return ok_result();
    case wire::SignalResponse::kTrickle:
      if (auto trickle = decode_trickle(response.trickle()); !trickle) return make_error(trickle.error());
      return ok_result();
    default:
      // The other messages carry only strings, numbers and enumerations that the room reads as they
      // come (an unknown enumeration value reads as the unknown case).
      return ok_result();
  }
}

void report_dropped_signal_message(std::string_view why) {
  std::cerr << "Orvane LiveKit signalling message dropped: " << why << std::endl;
}

}  // namespace tavrix::livekit
