#pragma once
// Small SDP edits the publisher needs. The sending side's Opus encoder takes its DTX setting from
// the remote description, so a publisher that wants DTX asks for it in the answer it applies.
#include <set>
#include <string>

namespace tavrix::livekit {

// Adds `usedtx=1` to the Opus format parameters of every audio section whose mid is in `mids`
// (adding an fmtp line when the section has none). Other sections and lines stay as they were;
// line endings are kept.
std::string with_opus_dtx(const std::string& sdp, const std::set<std::string>& mids);

}  // namespace tavrix::livekit
