// The web-view permission store: origins compared as the URL standard does, one state per origin
// and kind, and the answer for the engine's feature requests.
#include <gtest/gtest.h>

#include "framework/permissions.h"

namespace tavrix {
namespace {

using F = QWebEnginePage::Feature;
using K = PermissionKind;
using S = PermissionState;

// Each origin is reduced to its scheme, lowercased host and effective port, so path, query,
// fragment, user info and an explicit default port all fall away. A different scheme, port or
// subdomain, another kind, or text that is no URL reads back as Default.
TEST(PermissionStore, OriginsMatchByScheme_Host_AndEffectivePort) {
  PermissionStore store;
  store.set("https://Example.COM:443/some/path?q#f", K::Microphone, S::Allow);
  struct Case {
    const char* origin;
    K kind;
    S want;
  } cases[] = {
      {"https://example.com", K::Microphone, S::Allow},
      {"https://example.com/other", K::Microphone, S::Allow},
      {"https://user:pw@EXAMPLE.com:443", K::Microphone, S::Allow},
      {"http://example.com", K::Microphone, S::Default},
      {"https://example.com:8443", K::Microphone, S::Default},
      {"https://sub.example.com", K::Microphone, S::Default},
      {"https://example.com", K::Camera, S::Default},
      {"not a url", K::Microphone, S::Default},
  };
  // The streamed origin names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(store.get(c.origin, c.kind), c.want) << c.origin;
}

// A later set on the same origin and kind replaces the earlier state rather than adding a second
// entry, and setting Default reads back as Default.
TEST(PermissionStore, TheLastStateWins_AndTextThatIsNoUrlNamesNoEntry) {
  PermissionStore store;
  store.set("http://127.0.0.1:8080", K::Microphone, S::Allow);
  // The trailing slash normalizes to the same origin as the line above, so this overwrites the
  // Allow.
  store.set("http://127.0.0.1:8080/", K::Microphone, S::Default);
  EXPECT_EQ(store.get("http://127.0.0.1:8080", K::Microphone), S::Default);
  store.set("http://127.0.0.1:8080", K::Microphone, S::Allow);
  EXPECT_EQ(store.get("http://127.0.0.1:8080", K::Microphone), S::Allow);
  // Neither the empty text nor "::" parses to an origin, so these sets must store nothing that a
  // later query could find.
  store.set("", K::Camera, S::Allow);
  store.set("::", K::Camera, S::Allow);
  // Both sets were ignored, so the empty query falls back to Default.
  EXPECT_EQ(store.get("", K::Camera), S::Default);
}

// decide maps an engine feature to its permission kinds and combines the stored states of those
// kinds for the request's origin.
TEST(PermissionStore, DecidesEngineRequests) {
  PermissionStore store;
  const QUrl server(QStringLiteral("https://help.company.test"));
  const QUrl local(QStringLiteral("orvane://localhost"));
  // With nothing stored, decide answers Default.
  EXPECT_EQ(store.decide(server, F::MediaAudioCapture), S::Default);

  store.set("https://help.company.test", K::Microphone, S::Allow);
  EXPECT_EQ(store.decide(server, F::MediaAudioCapture), S::Allow);
  // Only the microphone was allowed, so the camera request stays Default.
  EXPECT_EQ(store.decide(server, F::MediaVideoCapture), S::Default);
  // Audio and video together need both kinds.
  EXPECT_EQ(store.decide(server, F::MediaAudioVideoCapture), S::Default);
  // With both kinds at Allow, the combined audio and video request is allowed.
  store.set("https://help.company.test", K::Camera, S::Allow);
  EXPECT_EQ(store.decide(server, F::MediaAudioVideoCapture), S::Allow);
  // One Deny among the kinds makes the combined request Deny, although the microphone is still at
  // Allow.
  store.set("https://help.company.test", K::Camera, S::Deny);
  EXPECT_EQ(store.decide(server, F::MediaAudioVideoCapture), S::Deny);
  // Other kinds are their own entries.
  EXPECT_EQ(store.decide(server, F::Notifications), S::Default);
  // Neither notifications nor geolocation was set, so both stay Default despite the media entries.
  EXPECT_EQ(store.decide(server, F::Geolocation), S::Default);

  // The program's own origin is a host-syntax scheme without a port.
  store.set("orvane://localhost/offline.html", K::Microphone, S::Allow);
  // The path is dropped and the custom scheme has no port, so the bare origin matches the stored
  // entry.
  EXPECT_EQ(store.decide(local, F::MediaAudioCapture), S::Allow);
  // Another host under the same scheme is another origin.
  EXPECT_EQ(store.decide(QUrl(QStringLiteral("orvane://other")), F::MediaAudioCapture), S::Default);
}

// permission_kinds lists the kinds a feature needs, in order. The combined capture feature needs
// two, which is why decide requires both.
TEST(PermissionStore, KindsOfEngineFeatures) {
  EXPECT_EQ(permission_kinds(F::MediaAudioCapture), std::vector<K>{K::Microphone});
  EXPECT_EQ(permission_kinds(F::MediaVideoCapture), std::vector<K>{K::Camera});
  EXPECT_EQ(permission_kinds(F::MediaAudioVideoCapture), (std::vector<K>{K::Microphone, K::Camera}));
  // Desktop capture maps to ScreenCapture, not to Camera.
  EXPECT_EQ(permission_kinds(F::DesktopAudioVideoCapture), std::vector<K>{K::ScreenCapture});
  EXPECT_EQ(permission_kinds(F::Notifications), std::vector<K>{K::Notifications});
}

}  // namespace
}  // namespace tavrix
