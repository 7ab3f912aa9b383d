// Pure parts of the LiveKit client: the signalling URL and the publisher's SDP edit for DTX.
#include <gtest/gtest.h>

#include "media/livekit/sdp_munging.h"
#include "media/livekit/signal_url.h"

namespace tavrix::livekit {
namespace {

TEST(SignalUrl, SchemesPortsPathsAndQuery) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* target_prefix;
    const char* host_header;
  };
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
  for (const char* bad : {"lk.example", "ftp://lk.example", "ws://", "ws://user@lk.example", "ws://lk.example:0",
                          "ws://lk.example:99999", "ws://lk.example:x", "ws://lk.example/#f", "ws://[::1"}) {
    auto ep = make_signal_endpoint(bad, {"t", true, "cpp", "1", 16});
    ASSERT_FALSE(ep) << bad;
    EXPECT_EQ(ep.error().rfind("invalid LiveKit URL", 0), 0u) << ep.error();
  }
}

TEST(SdpMunging, OpusOfTheChosenAudioSectionsGetsDtx) {
  const std::string sdp =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 63 111\r\na=mid:1\r\na=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:2\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:3\r\na=rtpmap:96 OPUS/48000/2\r\n";
  const std::string out = with_opus_dtx(sdp, {"1", "3"});
  EXPECT_NE(out.find("a=fmtp:111 minptime=10;useinbandfec=1;usedtx=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=rtpmap:96 OPUS/48000/2\r\na=fmtp:96 usedtx=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=fmtp:63 111/111\r\n"), std::string::npos);  // RED's own line stays
  EXPECT_EQ(out.find("a=mid:2\r\na=rtpmap:111 opus/48000/2\r\na=fmtp"), std::string::npos);  // not chosen
  EXPECT_EQ(with_opus_dtx(out, {"1", "3"}), out);  // already there: no second usedtx
  EXPECT_EQ(with_opus_dtx(sdp, {}), sdp);
}

}  // namespace
}  // namespace tavrix::livekit
