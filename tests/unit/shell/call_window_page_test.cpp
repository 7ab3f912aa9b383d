/*
 * Tests the pure helpers behind the call window: HTML escaping, word initials, full uppercase
 * mapping, choosing the mode from a path and an explicit mode, percent-encoding, the page builder
 * with its data URL, and the table of button actions. The local helpers between() and
 * actions_in_order() pull fragments out of the generated page, so the tests check pieces without
 * matching the whole document.
 */
#include "shell/core/call_window_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrix {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(EscapeHtml, ReplacesTheFiveCharactersOnce) {
  struct Case { std::string in, out; };
  // Each of & < > " ' is replaced exactly once per input character, so "&lt;" becomes "&amp;lt;".
  // Non-ASCII text passes through unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"it's", "it&#39;s"},
      {"&lt;", "&amp;lt;"},  // already escaped text is escaped again, never left as is
      {"Привет ß €", "Привет ß €"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

TEST(CollectWordInitials, FirstCodePointOfTheFirstTwoWords) {
  struct Case { std::string in, out; };
  // Words are split on Unicode whitespace, including no-break space, ideographic space and tab.
  // Each initial is a whole code point (a four-byte emoji stays intact) with its case unchanged,
  // and only the first two words count.
  const Case cases[] = {
      {"Orvane Call", "OC"},
      {"  Анна   Мария Иванова ", "АМ"},
      {"single", "s"},
      {"a\u00A0b", "ab"},            // no-break space separates words
      {"x\u3000y\tz", "xy"},         // ideographic space, tab
      {"\U0001F600smile face", "\U0001F600f"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_word_initials(c.in), c.out) << c.in;
}

TEST(ToUpperFull, UsesTheFullCaseMapping) {
  // The full mapping can lengthen text: one ß becomes the two letters SS, and ŉ becomes a modifier
  // apostrophe followed by N.
  EXPECT_EQ(to_upper_full("ß"), "SS");
  EXPECT_EQ(to_upper_full("ая"), "АЯ");
  EXPECT_EQ(to_upper_full("ŉ"), "\u02BCN");
  EXPECT_EQ(to_upper_full("&"), "&");
}

TEST(CallWindowMode, ExplicitModeWinsAndIsTrimmedButNotCaseFolded) {
  struct Case { Opt path, mode; CallWindowMode want; };
  // Without a mode, the query is searched by substring and choose=1 is tested first:
  // "choose=1&incoming=5" gives Choose and "choose=12" also matches. A given mode is trimmed but
  // must be exactly lowercase; otherwise the result is Active, even when the path names a mode.
  const Case cases[] = {
      {nullopt, nullopt, CallWindowMode::Active},
      {Opt("/messenger/call?choose=1"), nullopt, CallWindowMode::Choose},
      {Opt("/messenger/call?incoming=42"), nullopt, CallWindowMode::Incoming},
      {Opt("/call?choose=1&incoming=5"), nullopt, CallWindowMode::Choose},
      {Opt("/call?choose=12"), nullopt, CallWindowMode::Choose},  // substring test
      {Opt("/call?Choose=1"), nullopt, CallWindowMode::Active},
      {Opt("/call?choose=1"), Opt("incoming"), CallWindowMode::Incoming},
      {nullopt, Opt("  choose \n"), CallWindowMode::Choose},
      {nullopt, Opt("Incoming"), CallWindowMode::Active},
      {nullopt, Opt(""), CallWindowMode::Active},
      {Opt("/call?choose=1"), Opt(""), CallWindowMode::Active},  // an empty mode is still a mode
      {nullopt, Opt("video"), CallWindowMode::Active},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_window_mode(c.path, c.mode), c.want) << c.path.value_or("-") << " / " << c.mode.value_or("-");
}

TEST(PercentEncodeBytes, KeepsOnlyUnreservedBytes) {
  // Only A–Z, a–z, 0–9 and - . _ ~ pass through; every other byte becomes %XX in uppercase hex, so
  // the two UTF-8 bytes of Ж give %D0%96.
  EXPECT_EQ(percent_encode_bytes("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_bytes("<a b>"), "%3Ca%20b%3E");
  EXPECT_EQ(percent_encode_bytes("Ж"), "%D0%96");
  EXPECT_EQ(percent_encode_bytes("+%#/?=&'\""), "%2B%25%23%2F%3F%3D%26%27%22");
  EXPECT_EQ(percent_encode_bytes(std::string("\0\xff", 2)), "%00%FF");
}

// Returns the text after the first `open` up to the next `close`; when `open` is absent, the
// returned marker names it so the failed expectation shows what was missing.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
  const auto at = page.find(open);
  if (at == std::string::npos) return "<missing " + open + ">";
  const auto from = at + open.size();
  return page.substr(from, page.find(close, from) - from);
}

// Collects every data-action value in document order; each search resumes one byte past the
// previous hit.
std::vector<std::string> actions_in_order(const std::string& page) {
  std::vector<std::string> actions;
  const std::string marker = "data-action=\"";
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    const auto from = at + marker.size();
    actions.push_back(page.substr(from, page.find('"', from) - from));
  }
  return actions;
}

TEST(CallWindowPage, DefaultsForNoArguments) {
  const std::string page = call_window_page(CallWindowMode::Active, nullopt, nullopt);
  // With no title or subtitle, the default name is used and the avatar shows its two initials.
  EXPECT_EQ(between(page, "<div class=\"name\">", "</div>"), "Orvane Call");
  EXPECT_EQ(between(page, "<div class=\"status\">", "</div>"), "Звонок");
  EXPECT_EQ(between(page, "<div class=\"avatar\">", "</div>"), "OC");
  EXPECT_EQ(between(page, "<title>", "</title>"), "Orvane Call");
  EXPECT_EQ(actions_in_order(page), (std::vector<std::string>{"cancel", "screen", "video_toggle", "mic", "end"}));
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("content=\"width=device-width,initial-scale=1\""), std::string::npos);
}

TEST(CallWindowPage, ButtonSetsInPageOrder) {
  const auto choose = call_window_page(CallWindowMode::Choose, nullopt, nullopt);
  // Every mode begins with the × close button, whose action is cancel, so Choose lists cancel
  // twice.
  EXPECT_EQ(actions_in_order(choose), (std::vector<std::string>{"cancel", "audio", "video", "cancel"}));
  EXPECT_NE(choose.find("<button class=\"btn ok\" type=\"button\" data-action=\"audio\">Аудио</button>"), std::string::npos);
  EXPECT_NE(choose.find("class=\"btn ghost\" type=\"button\" data-action=\"video\">Видео<"), std::string::npos);
  EXPECT_NE(choose.find("class=\"btn danger\" type=\"button\" data-action=\"cancel\">Отмена<"), std::string::npos);
  const auto incoming = call_window_page(CallWindowMode::Incoming, nullopt, nullopt);
  EXPECT_EQ(actions_in_order(incoming), (std::vector<std::string>{"cancel", "decline", "answer"}));
  EXPECT_NE(incoming.find("class=\"btn danger\" type=\"button\" data-action=\"decline\">Отклонить<"), std::string::npos);
  EXPECT_NE(incoming.find("class=\"btn ok\" type=\"button\" data-action=\"answer\">Ответить<"), std::string::npos);
  const auto active = call_window_page(CallWindowMode::Active, nullopt, nullopt);
  EXPECT_NE(active.find("data-action=\"mic\">Микрофон<"), std::string::npos);
  EXPECT_NE(active.find("class=\"btn danger\" type=\"button\" data-action=\"end\">Завершить<"), std::string::npos);
  EXPECT_NE(active.find("<button class=\"close\" type=\"button\" data-action=\"cancel\">×</button>"), std::string::npos);
}

TEST(CallWindowPage, TitleSubtitleAndAvatar) {
  struct Case { Opt title, subtitle; std::string name, status, avatar; };
  // The title is trimmed, and a blank title falls back to the default. The avatar comes from the
  // escaped title: "<script>x</script>" escapes to text starting with &, its one initial & is
  // escaped again to "&amp;", and "ßigi straße" gives ßs, uppercased to "SSS". The <title> tag
  // always keeps the default name.
  const Case cases[] = {
      {Opt("  Иван  "), Opt("  Входящий  "), "Иван", "Входящий", "И"},
      {Opt("анна мария иванова"), nullopt, "анна мария иванова", "Звонок", "АМ"},
      {Opt("   "), Opt("\t"), "Orvane Call", "Звонок", "OC"},
      {Opt("<script>x</script>"), nullopt, "&lt;script&gt;x&lt;/script&gt;", "Звонок", "&amp;"},
      {Opt("\"Bob\" & 'Al'"), Opt("<i>"), "&quot;Bob&quot; &amp; &#39;Al&#39;", "&lt;i&gt;", "&amp;&amp;"},
      {Opt("ßigi straße"), nullopt, "ßigi straße", "Звонок", "SSS"},
      {Opt("maß"), nullopt, "maß", "Звонок", "M"},
  };
  for (const auto& c : cases) {
    const auto page = call_window_page(CallWindowMode::Active, c.title, c.subtitle);
    EXPECT_EQ(between(page, "<div class=\"name\">", "</div>"), c.name) << *c.title;
    EXPECT_EQ(between(page, "<div class=\"status\">", "</div>"), c.status) << *c.title;
    EXPECT_EQ(between(page, "<div class=\"avatar\">", "</div>"), c.avatar) << *c.title;
    EXPECT_EQ(between(page, "<title>", "</title>"), "Orvane Call");
  }
}

// Decodes one uppercase hex digit, which is the form percent_encode_bytes writes.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

TEST(CallWindowUrl, IsTheEncodedPageBehindTheDataPrefix) {
  // The path selects Incoming; the third argument is the title, as the comparison with
  // call_window_page below shows.
  const std::string url = call_window_url(Opt("/x?incoming=1"), nullopt, Opt("Ж"), nullopt);
  const std::string prefix = "data:text/html;charset=utf-8,";
  ASSERT_TRUE(url.starts_with(prefix));
  std::string decoded;
  // Undoes the percent-encoding byte by byte, so the decoded text can be compared with the page
  // built directly.
  for (std::size_t i = prefix.size(); i < url.size(); ++i) {
    if (url[i] == '%') {
      decoded += static_cast<char>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  EXPECT_EQ(decoded, call_window_page(CallWindowMode::Incoming, Opt("Ж"), nullopt));
  EXPECT_NE(url.find("%3C%21doctype%20html%3E"), std::string::npos);
  EXPECT_NE(url.find("%D0%96"), std::string::npos);
}

TEST(CallWindowActionPlan, TableOfActions) {
  struct Case { std::string action; Opt script; bool closes; };
  const std::string p = "window.OrvaneCalls && window.OrvaneCalls.";
  // The action is trimmed but stays case-sensitive. end, decline and cancel close the window, and
  // cancel runs no script. Unknown, empty or wrongly cased actions do nothing. Each script is
  // guarded by the && check, so it is a no-op in a page without that object.
  const Case cases[] = {
      {"end", p + "endCall();", true},
      {"  end \n", p + "endCall();", true},
      {"mic", p + "toggleMic();", false},
      {"audio", p + "_startChosen('audio');", false},
      {"video", p + "_startChosen('video');", false},
      {"answer", p + "acceptIncoming();", false},
      {"screen", p + "toggleScreenShare();", false},
      {"decline", p + "declineIncoming();", true},
      {"video_toggle", p + "toggleCamera();", false},
      {"cancel", nullopt, true},
      {"End", nullopt, false},
      {"", nullopt, false},
      {"hangup", nullopt, false},
  };
  for (const auto& c : cases) {
    const auto plan = call_window_action_plan(c.action);
    EXPECT_EQ(plan.main_script, c.script) << c.action;
    EXPECT_EQ(plan.close_call_window, c.closes) << c.action;
  }
}

}  // namespace
}  // namespace tavrix
