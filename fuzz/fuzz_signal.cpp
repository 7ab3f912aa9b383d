// Reads arbitrary bytes the way the call reads what a LiveKit server sends: as one binary frame
// (a protobuf server message, with the JSON that a trickle carries inside it) and, since the
// frame's wire format keeps most mutations away from the JSON reader, as a trickle's JSON alone.
// Whatever the bytes, nothing may throw or crash, and what is accepted keeps the decoder's promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/livekit/signal_decode.h"

namespace {

using namespace tavrix::livekit;

void expect_usable(const tavrix::Result<TrickleCandidate>& candidate) {
  if (!candidate) return;
  if (candidate->sdp_mline_index < 0 || candidate->sdp_mline_index > 65535) std::abort();
  if (candidate->target != tavrix::livekit::wire::PUBLISHER && candidate->target != tavrix::livekit::wire::SUBSCRIBER)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto frame = decode_signal_frame(data, size)) {
    const bool usable = check_signal_response(*frame).ok();
    if (frame->has_trickle()) {
      auto trickle = decode_trickle(frame->trickle());
      if (trickle.ok() != usable) std::abort();
      expect_usable(trickle);
    }
    if (frame->has_join()) {
      auto ping = ping_schedule(frame->join());
      if (ping.ok() != usable) std::abort();
      if (ping && *ping && ((*ping)->interval.count() <= 0 || (*ping)->timeout < 2 * (*ping)->interval)) std::abort();
    }
  }
  expect_usable(decode_candidate_init(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
