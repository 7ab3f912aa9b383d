/*
 * Builds the call window as one HTML page carried in a data: URL, and maps the page's button words
 * to what the main window must do. call_window_url picks a mode with call_window_mode, renders the
 * page with call_window_page and percent-encodes it. The page's script sends the data-action word
 * of each pressed button through the desktop bridge, and call_window_action_plan turns that same
 * word back into a script and a close flag. The words in button_set and kHead must therefore match
 * the rows of kRows, or a button does nothing.
 */
#include "shell/core/call_window_page.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>


#include "base/text.h"

namespace tavrix {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string collect_word_initials(std::string_view text) {
  std::string out;
  int words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  // Stops once the second word has begun, so "ada king byron" gives "ak" before upper-casing.
  // Leading white space only clears in_word, and an empty or all-blank text gives "".
  // next_code_point moves pos past one whole code point, so a multi-byte initial is copied as
  // valid UTF-8.
  while (pos < text.size() && words < 2) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    if (is_unicode_whitespace(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      out.append(text.substr(start, pos - start));
      ++words;
      in_word = true;
    }
  }
  return out;
}

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping the same whatever the process locale is, so no
  // language-specific tailoring applies.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

CallWindowMode call_window_mode(const std::optional<std::string>& path,
                                const std::optional<std::string>& mode) {
  std::string chosen;
  if (mode) {
    chosen = *mode;
  } else {
    const std::string p = path.value_or(std::string());
    // These are plain substring tests on the whole path, checked in this order:
    // "/call?choose=1&incoming=7" gives choose.
    if (p.find("choose=1") != std::string::npos) chosen = "choose";
    else if (p.find("incoming=") != std::string::npos) chosen = "incoming";
    else chosen = "active";
  }
  // A present mode wins even when it is blank, and then gives Active. Matching is exact after
  // trimming, so "Choose" or any unknown word also gives Active.
  const std::string_view trimmed = trim_unicode_whitespace(chosen);
  if (trimmed == "choose") return CallWindowMode::Choose;
  if (trimmed == "incoming") return CallWindowMode::Incoming;
  return CallWindowMode::Active;
}

std::string percent_encode_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // The cast to unsigned char keeps bytes above 0x7F non-negative, so b >> 4 and b & 0x0F both
    // index kHex in 0..15: the UTF-8 bytes C3 A9 become "%C3%A9", and a space becomes "%20".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

namespace {

// Returns the trimmed value, not the original, so surrounding white space never reaches the page;
// an absent or blank value gives the fallback.
std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

// Returns string literals with static storage, so the pointer stays valid. Active, and any mode
// the switch does not list, reach the final return.
const char* button_set(CallWindowMode mode) {
  switch (mode) {
    case CallWindowMode::Choose:
      return R"(<button class="btn ok" type="button" data-action="audio">Аудио</button>)"
             R"(<button class="btn ghost" type="button" data-action="video">Видео</button>)"
             R"(<button class="btn danger" type="button" data-action="cancel">Отмена</button>)";
    case CallWindowMode::Incoming:
      return R"(<button class="btn danger" type="button" data-action="decline">Отклонить</button>)"
             R"(<button class="btn ok" type="button" data-action="answer">Ответить</button>)";
    case CallWindowMode::Active:
      break;
  }
  return R"(<button class="btn ghost" type="button" data-action="screen">Экран</button>)"
         R"(<button class="btn ghost" type="button" data-action="video_toggle">Видео</button>)"
         R"(<button class="btn ghost" type="button" data-action="mic">Микрофон</button>)"
         R"(<button class="btn danger" type="button" data-action="end">Завершить</button>)";
}

constexpr const char* kHead =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"
    R"(<title>Orvane Call</title><style>)"
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;font-family:Segoe UI,system-ui,sans-serif;color:#fff;"
    "background:radial-gradient(circle at 18% 8%,rgba(255,255,255,.2),rgba(255,255,255,0) 28%),"
    "linear-gradient(145deg,#2563eb,#08111f);display:flex;align-items:center;justify-content:center}"
    ".close{position:fixed;top:14px;right:14px;width:36px;height:36px;border-radius:50%;border:0;"
    "background:rgba(255,255,255,.16);color:#fff;font-size:22px;cursor:pointer}"
    ".card{width:min(340px,calc(100vw - 34px));display:flex;flex-direction:column;gap:14px;"
    "text-align:center}"
    ".avatar{width:104px;height:104px;border-radius:50%;margin:0 auto 4px;display:flex;"
    "align-items:center;justify-content:center;background:rgba(255,255,255,.18);"
    "box-shadow:inset 0 0 0 1px rgba(255,255,255,.22),0 20px 48px rgba(0,0,0,.22);"
    "font-weight:850;font-size:1.7rem}"
    ".name{font-size:1.28rem;font-weight:850;white-space:nowrap;overflow:hidden;"
    "text-overflow:ellipsis}"
    ".status{min-height:24px;color:rgba(255,255,255,.78);font-size:.94rem}"
    ".buttons{display:flex;flex-direction:column;gap:10px;margin-top:10px}"
    ".btn{min-height:48px;border:0;border-radius:16px;font-weight:850;cursor:pointer;"
    "background:#fff;color:#0f172a}"
    ".btn.ok{background:#22c55e;color:#fff}"
    ".btn.danger{background:#ef4444;color:#fff}"
    ".btn.ghost{background:rgba(255,255,255,.16);color:#fff}"
    "</style></head><body>"
    R"(<button class="close" type="button" data-action="cancel">×</button>)";

// This is the page's only logic. invoke prefers window.desktop.invoke, then
// window.__TAVRIX__.core.invoke, and otherwise returns a rejected promise. act sends
// call_window_action with the button's word; when that call fails, only "cancel" falls back to
// window.close(). Clicks are delegated from the document through closest('[data-action]'), so a
// click on a button's inner text still finds the button.
constexpr const char* kScript =
    "<script>"
    "function invoke(cmd,payload){"
    "if(window.desktop&&typeof window.desktop.invoke==='function'){"
    "return window.desktop.invoke(cmd,payload||{});}"
    "var api=window.__TAVRIX__;"
    "if(api&&api.core&&typeof api.core.invoke==='function'){"
    "return api.core.invoke(cmd,payload||{});}"
    "return Promise.reject(new Error('bridge unavailable'));}"
    "function act(action){"
    "return invoke('call_window_action',{action:action}).catch(function(){"
    "if(action==='cancel'){window.close();}});}"
    "document.addEventListener('click',function(event){"
    "var target=event.target;"
    "var el=target&&target.closest?target.closest('[data-action]'):null;"
    "if(el){act(el.getAttribute('data-action')||'');}});"
    "</script>";

}  // namespace

std::string call_window_page(CallWindowMode mode, const std::optional<std::string>& title,
                             const std::optional<std::string>& subtitle) {
  // Title and subtitle are trimmed, defaulted and escaped. The avatar's initials come from the
  // escaped name and are upper-cased and escaped again before they are inserted.
  const std::string name = escape_html(text_or(title, kCallWindowTitle));
  const std::string status = escape_html(text_or(subtitle, "Звонок"));
  const std::string avatar = escape_html(to_upper_full(collect_word_initials(name)));
  std::string page = kHead;
  page += R"(<main class="card"><div class="avatar">)";
  page += avatar;
  page += R"(</div><div class="name">)";
  page += name;
  page += R"(</div><div class="status">)";
  page += status;
  page += R"(</div><div class="buttons">)";
  page += button_set(mode);
  page += "</div></main>";
  page += kScript;
  page += "</body></html>";
  return page;
}

std::string call_window_url(const std::optional<std::string>& path, const std::optional<std::string>& mode,
                            const std::optional<std::string>& title,
                            const std::optional<std::string>& subtitle) {
  // Encoding the whole page stops characters such as '#' and '%' in the markup from being read as
  // a fragment or as an escape in the URL.
  return "data:text/html;charset=utf-8," +
         percent_encode_bytes(call_window_page(call_window_mode(path, mode), title, subtitle));
}

// Looks up the trimmed action in a fixed table. " end " gives the guarded endCall() script and a
// close, "cancel" gives only a close, and an unknown word gives an empty plan that neither runs a
// script nor closes.
CallWindowActionPlan call_window_action_plan(std::string_view action) {
  struct Row {
    std::string_view action;
    const char* call;
    bool closes;
  };
  static constexpr Row kRows[] = {
      {"end", "endCall()", true},
      {"mic", "toggleMic()", false},
      {"audio", "_startChosen('audio')", false},
      {"video", "_startChosen('video')", false},
      {"answer", "acceptIncoming()", false},
      {"screen", "toggleScreenShare()", false},
      {"decline", "declineIncoming()", true},
      {"video_toggle", "toggleCamera()", false},
      {"cancel", nullptr, true},
  };
  const std::string_view trimmed = trim_unicode_whitespace(action);
  for (const Row& row : kRows) {
    if (row.action != trimmed) continue;
    CallWindowActionPlan plan;
    // The && guard makes the script do nothing, instead of throwing, when the main window has no
    // such calls object.
    if (row.call) plan.main_script = std::string("window.OrvaneCalls && window.OrvaneCalls.") + row.call + ";";
    plan.close_call_window = row.closes;
    return plan;
  }
  return {};
}

}  // namespace tavrix
