// Pure parts of the LiveKit client: the signalling URL, the publisher's SDP edit for DTX, and the
// reading of what a server sends.
#include <gtest/gtest.h>

#include "media/livekit/sdp_munging.h"
#include "media/livekit/signal_decode.h"
#include "media/livekit/signal_url.h"

namespace tavrix::livekit {
namespace {

// The brace-initialized second argument shows up in the query in order: token, auto_subscribe=1,
// sdk, version and protocol. The token is percent-encoded, with space becoming %20 and + becoming
// %2B.
TEST(SignalUrl, SchemesPortsPathsAndQuery) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* target_prefix;
    const char* host_header;
  };
  // Secure schemes default to port 443 and plain ones to 80, and the scheme is case-insensitive.
  // host_header leaves out a default port but keeps others. IPv6 keeps its brackets only in the
  // header. A base path and an existing query are kept around "rtc".
  for (const Case& c : {Case{"ws://127.0.0.1:7880", false, "127.0.0.1", 7880, "/rtc?access_token=", "127.0.0.1:7880"},
                        Case{"wss://lk.example/", true, "lk.example", 443, "/rtc?access_token=", "lk.example"},
                        Case{"https://lk.example/base/", true, "lk.example", 443, "/base/rtc?access_token=", "lk.example"},
                        Case{"HTTP://lk.example:80", false, "lk.example", 80, "/rtc?access_token=", "lk.example"},
                        Case{"ws://[::1]:9000/x?region=eu", false, "::1", 9000, "/x/rtc?region=eu&access_token=", "[::1]:9000"}}) {
    auto ep = make_signal_endpoint(c.url, {"a b+c", true, "cpp", "1.0", 16});
    ASSERT_TRUE(ep) << c.url << ": " << ep.error();
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->host_header, c.host_header) << c.url;
    EXPECT_EQ(ep->target.rfind(c.target_prefix, 0), 0u) << ep->target;
    EXPECT_NE(ep->target.find("access_token=a%20b%2Bc&auto_subscribe=1&sdk=cpp&version=1.0&protocol=16"),
              std::string::npos)
        << ep->target;
  }
  // Refused in order: a URL with no scheme, an unknown scheme, an empty host, user info, port 0, a
  // port above 65535, a non-numeric port, a fragment, and an unclosed IPv6 bracket.
  for (const char* bad : {"lk.example", "ftp://lk.example", "ws://", "ws://user@lk.example", "ws://lk.example:0",
                          "ws://lk.example:99999", "ws://lk.example:x", "ws://lk.example/#f", "ws://[::1"}) {
    auto ep = make_signal_endpoint(bad, {"t", true, "cpp", "1", 16});
    ASSERT_FALSE(ep) << bad;
    EXPECT_EQ(ep.error().rfind("invalid LiveKit URL", 0), 0u) << ep.error();
  }
}

// Section mid 1 has RED (63) wrapping Opus (111) with an existing fmtp line. Mid 2 has Opus but is
// not chosen. Mid 3 names Opus in capitals with no fmtp at all. The codec match is
// case-insensitive, and only Opus payload types get DTX.
TEST(SdpMunging, OpusOfTheChosenAudioSectionsGetsDtx) {
  const std::string sdp =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=rtpmap:96 OPUS/48000/2\r\n";
  const std::string out = with_opus_dtx(sdp, {"1", "3"});
  // An existing Opus fmtp line gets ";usedtx=1" appended, with its other parameters kept.
  EXPECT_NE(out.find("a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1\r\n"), std::string::npos) << out;
  // Opus with no fmtp line gets a new one right after its rtpmap line.
  EXPECT_NE(out.find("a=rtpmap:96 OPUS/48000/2\r\na=fmtp:96 usedtx=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=fmtp:63 111/111\r\n"), std::string::npos);  // RED's own line stays
  EXPECT_EQ(out.find("a=mid:2\r\na=rtpmap:111 opus/48000/2\r\na=fmtp"), std::string::npos);  // not chosen
  // The edit is idempotent: output that already has usedtx comes back unchanged. An empty set of
  // chosen mids leaves the SDP untouched.
  EXPECT_EQ(with_opus_dtx(out, {"1", "3"}), out);  // already there: no second usedtx
  EXPECT_EQ(with_opus_dtx(sdp, {}), sdp);
}

// A missing or null sdpMid reads as "" and a missing or null index as 0. An empty candidate string
// is accepted. 65535 is the highest index, and 65536 and above are out of range. Fractions and
// strings are refused as not whole numbers, and anything that is not a JSON object, including
// truncated JSON and "", is refused first.
TEST(SignalDecode, CandidateInitFieldsAreChecked) {
  struct Case {
    const char* json;
    const char* refusal;  // nullptr: decoded
    const char* mid;
    int index;
  };
  const Case cases[] = {
      {R"({"candidate":"c","sdpMid":"1","sdpMLineIndex":2,"usernameFragment":"u"})", nullptr, "1", 2},
      {R"({"candidate":"c"})", nullptr, "", 0},
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null})", nullptr, "", 0},
      {R"({"candidate":"","sdpMid":"0"})", nullptr, "0", 0},  // the end of the candidates
      {R"({"candidate":"c","sdpMLineIndex":65535})", nullptr, "", 65535},
      {R"({"candidate":"c","sdpMid":0})", "the candidate's sdpMid is not a string", "", 0},
      {R"({"candidate":"c","sdpMid":{"a":1}})", "the candidate's sdpMid is not a string", "", 0},
      {R"({"candidate":"c","sdpMLineIndex":-1})", "the candidate's sdpMLineIndex is out of range", "", 0},
      {R"({"candidate":"c","sdpMLineIndex":65536})", "the candidate's sdpMLineIndex is out of range", "", 0},
      {R"({"candidate":"c","sdpMLineIndex":18446744073709551615})", "the candidate's sdpMLineIndex is out of range", "", 0},
      {R"({"candidate":"c","sdpMLineIndex":1.5})", "the candidate's sdpMLineIndex is not a whole number", "", 0},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", "the candidate's sdpMLineIndex is not a whole number", "", 0},
      {R"({"candidate":null})", "the candidate has no candidate text", "", 0},
      {R"({"sdpMid":"0"})", "the candidate has no candidate text", "", 0},
      {R"(["candidate"])", "the candidate is not a JSON object", "", 0},
      {R"({"candidate":"c")", "the candidate is not a JSON object", "", 0},
      {"", "the candidate is not a JSON object", "", 0},
  };
  for (const auto& c : cases) {
    auto d = decode_candidate_init(c.json);
    if (c.refusal) {
      ASSERT_FALSE(d) << c.json;
      EXPECT_EQ(d.error(), c.refusal) << c.json;
    } else {
      ASSERT_TRUE(d) << c.json << ": " << d.error();
      EXPECT_EQ(d->sdp_mid, c.mid) << c.json;
      EXPECT_EQ(d->sdp_mline_index, c.index) << c.json;
    }
  }
}

TEST(SignalDecode, TrickleTargetsAndPingSchedules) {
  wire::TrickleRequest t;
  t.set_candidateinit(R"({"candidate":"c"})");
  t.set_target(wire::SUBSCRIBER);
  ASSERT_TRUE(decode_trickle(t));
  EXPECT_EQ(decode_trickle(t)->target, wire::SUBSCRIBER);
  // SignalTarget value 2 is not a known connection, so the trickle is refused.
  t.set_target(static_cast<wire::SignalTarget>(2));
  EXPECT_EQ(decode_trickle(t).error(), "the trickle names no known connection");

  struct Ping {
    int interval, timeout;
    const char* refusal;
    int expect_interval, expect_timeout;  // 0: no pings
  };
  // Interval 0 means no pings. A timeout below twice the interval is raised to that: 5/3 becomes
  // 5/10, and 86400/0 becomes 86400/172800. Negative values and the int maximum in either field
  // are refused as out of range.
  for (const Ping& p : {Ping{0, 0, nullptr, 0, 0}, Ping{5, 20, nullptr, 5, 20}, Ping{5, 3, nullptr, 5, 10},
                        Ping{86400, 0, nullptr, 86400, 172800}, Ping{-1, 10, "out of range", 0, 0},
                        Ping{5, -1, "out of range", 0, 0}, Ping{2147483647, 0, "out of range", 0, 0},
                        Ping{1, 2147483647, "out of range", 0, 0}}) {
    SCOPED_TRACE(std::to_string(p.interval) + "/" + std::to_string(p.timeout));
    wire::SignalResponse r;
    r.mutable_join()->set_ping_interval(p.interval);
    r.mutable_join()->set_ping_timeout(p.timeout);
    auto schedule = ping_schedule(r.join());
    // check_signal_response must accept or refuse the join exactly as ping_schedule does.
    EXPECT_EQ(check_signal_response(r).ok(), p.refusal == nullptr);
    if (p.refusal) {
      ASSERT_FALSE(schedule);
      EXPECT_NE(schedule.error().find(p.refusal), std::string::npos) << schedule.error();
    } else if (p.expect_interval == 0) {
      ASSERT_TRUE(schedule);
      EXPECT_FALSE(schedule->has_value());
    } else {
      ASSERT_TRUE(schedule && schedule->has_value());
      EXPECT_EQ((*schedule)->interval.count(), p.expect_interval);
      EXPECT_EQ((*schedule)->timeout.count(), p.expect_timeout);
    }
  }
}

TEST(SignalDecode, FramesThatAreNoServerMessage) {
  wire::SignalResponse leave;
  leave.mutable_leave()->set_reason(wire::ROOM_DELETED);
  const std::string bytes = leave.SerializeAsString();
  // A well-formed frame decodes into the full response, so the reason can be read back.
  auto ok = decode_signal_frame(bytes.data(), bytes.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->leave().reason(), wire::ROOM_DELETED);
  // Zero bytes parse as an empty SignalResponse, which is accepted and has nothing set.
  EXPECT_TRUE(decode_signal_frame("", 0));  // an empty message: nothing to act on
  EXPECT_EQ(decode_signal_frame("\xff\xff\xff", 3).error(), "the message is no valid signal response");
}

}  // namespace
}  // namespace tavrix::livekit
