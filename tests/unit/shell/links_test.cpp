/*
 * Table-driven tests for the shell's link rules: which page links are taken as desktop links to
 * the configured server, how an accepted link is embedded in a navigation script, which external
 * URLs may be opened, and when a push payload becomes a desktop notice. Every check calls the
 * functions directly with plain values.
 */
#include "shell/core/links.h"

#include <gtest/gtest.h>

namespace tavrix {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(DesktopLink, PathsAndTheServersOriginOnly) {
  const std::string server = "https://desk.example.org";
  const std::string page = "https://desk.example.org/login?next=1";
  struct Case { std::string href; bool accepted; };
  const Case cases[] = {
      {"/messenger/42", true},
      {"/", true},
      {"/a//b", true},
      {"https://desk.example.org/tickets?x=1#y", true},
      {"https://DESK.example.org:443/x", true},
      {"https://user:pw@desk.example.org/x", true},
      {"http://desk.example.org/x", false},
      {"https://desk.example.org:8443/x", false},
      {"https://other.example.org/x", false},
      {"tickets/5", false},
      {"", false},
      {"javascript:alert(1)", false},
      {"//other.example.org/x", false},
      {"/\\other.example.org/x", false},
      {"/\t/other.example.org/x", false},
      {"/\n\\other.example.org", false},
      {"//desk.example.org:8443/x", false},
      {"//user@other.example.org/x", false},
      {"//", false},
      {"//desk.example.org/x", true},
      {"//DESK.example.org:443/landing?a#b", true},
      {"/\\desk.example.org/x", true},
      {"/\t/desk.example.org/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_desktop_link_accepted(c.href, server, page), c.accepted) << c.href;
}

TEST(DesktopLink, AHostLinkTakesTheSchemeOfThePageItIsResolvedAgainst) {
  struct Case { std::string server, page, href; bool accepted; };
  const Case cases[] = {
      {"http://127.0.0.1:9722", "http://127.0.0.1:9722/login", "//127.0.0.1:9722/landing", true},
      {"http://127.0.0.1:9722", "http://127.0.0.1:9722/login", "//127.0.0.1:9723/landing", false},
      {"http://127.0.0.1:9722", "http://127.0.0.1:9722/login", "//localhost:9722/landing", false},
      // On a page of another scheme the same text names another origin.
      {"https://desk.example.org", "http://desk.example.org/x", "//desk.example.org/x", false},
      {"https://desk.example.org", "orvane://localhost/offline.html", "//desk.example.org/x", false},
      {"https://desk.example.org", "about:blank", "//desk.example.org/x", false},
      {"https://desk.example.org", "", "//desk.example.org/x", false},
      // A path stays a path whatever the page shows.
      {"https://desk.example.org", "orvane://localhost/offline.html", "/x", true},
      {"https://desk.example.org", "", "/x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_desktop_link_accepted(c.href, c.server, c.page), c.accepted) << c.page << " " << c.href;
}

TEST(DesktopLink, ScriptEmbedsTheLinkAsAJsonString) {
  EXPECT_EQ(desktop_link_script("/a"), "window.location.href = \"/a\";");
  EXPECT_EQ(desktop_link_script("/q?\"x\"\\y</script>"), R"(window.location.href = "/q?\"x\"\\y</script>";)");
  EXPECT_EQ(desktop_link_script("/\n\x01Ж"), "window.location.href = \"/\\n\\u0001Ж\";");
}

TEST(ExternalUrl, HttpAndHttpsOnlyTrimmedCaseKept) {
  struct Case { std::string url; Opt opened; };
  const Case cases[] = {
      {"https://example.org/A", Opt("https://example.org/A")},
      {"  HTTPS://Example.org/Path  ", Opt("HTTPS://Example.org/Path")},
      {"Http://x", Opt("Http://x")},
      {"http:/x", nullopt},
      {"https:x", nullopt},
      {"mailto:a@b.c", nullopt},
      {"ftp://example.org", nullopt},
      {"file:///etc/passwd", nullopt},
      {"javascript:alert(1)", nullopt},
      {"", nullopt},
      {"   ", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_external_url(c.url), c.opened) << c.url;
}

TEST(DesktopPushNotice, LookingAtMainSuppressesUnlessForced) {
  DesktopPushPayload push;
  push.title = "  New message  ";
  push.body = "  hello  ";
  // The three fields are focused, visible and minimised, as the comments on the cases below name
  // them.
  const MainWindowLook looking{true, true, false};
  const auto plain = desktop_push_notice(push, nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "New message");
  EXPECT_EQ(plain->body, Opt("hello"));

  // A focused, visible, unminimised main window suppresses the notice unless force is true; force
  // set to false acts the same as force left unset.
  EXPECT_FALSE(desktop_push_notice(push, looking));
  push.force = false;
  EXPECT_FALSE(desktop_push_notice(push, looking));
  push.force = true;
  EXPECT_TRUE(desktop_push_notice(push, looking));
  push.force.reset();

  struct Case { MainWindowLook look; bool shown; };
  // An unknown focus counts as not focused, while an unknown visibility counts as visible and an
  // unknown minimised state counts as not minimised.
  const Case cases[] = {
      {{false, true, false}, true},           // not focused
      {{true, false, false}, true},           // hidden to the tray
      {{true, true, true}, true},             // minimised
      {{nullopt, true, false}, true},         // focus unknown: not focused
      {{true, nullopt, false}, false},        // visibility unknown: visible
      {{true, true, nullopt}, false},         // minimised unknown: not minimised
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_push_notice(push, c.look).has_value(), c.shown);
}

TEST(DesktopPushNotice, BlankTitleOrBody) {
  DesktopPushPayload push;
  push.title = " \t ";
  push.force = true;
  // A blank title gives no notice even when forced.
  EXPECT_FALSE(desktop_push_notice(push, nullopt));
  push.title = "T";
  push.body = "   ";
  // A blank body still gives a notice, with its body set to nullopt.
  auto notice = desktop_push_notice(push, nullopt);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->body, nullopt);
  // href, tag and kind change nothing.
  DesktopPushPayload other = push;
  other.href = "/x";
  other.tag = "t";
  other.kind = "k";
  auto same = desktop_push_notice(other, nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, notice->title);
  EXPECT_EQ(same->body, notice->body);
}

}  // namespace
}  // namespace tavrix
