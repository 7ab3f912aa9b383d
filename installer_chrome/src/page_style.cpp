// Page colours and fonts: the host's own Russian wording decides how each control looks.
#include "chrome.h"

namespace chrome {

// Zero-filled as static storage. That is what lets ensure_chrome_resources tell a set not yet made
// from one that exists, with no constructor running.
ChromeResources g_resources;

namespace {

// GetWindowTextW cuts longer window texts to 511 units plus the NUL, and the comparisons see only
// that prefix.
constexpr int kTextUnits = 512;
constexpr int kClassUnits = 64;

// COLORREF values, laid out as 0x00BBGGRR.
constexpr COLORREF kPageColour = 0xFCF8F5;
constexpr COLORREF kSecondaryColour = 0xF7EEE7;
constexpr COLORREF kPrimaryColour = 0xE06917;
constexpr COLORREF kDeleteColour = 0x202DD9;
constexpr COLORREF kWarningColour = 0xDFF5FF;

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr COLORREF kBodyTextColour = 0x3B2312;
constexpr COLORREF kSecondaryTextColour = 0x826952;
constexpr COLORREF kWarningTextColour = 0x005A9A;

const wchar_t* const kPrimaryTexts[] = {L"Начать установку", L"Продолжить", L"Установить",
                                        L"Открыть Orvane",  L"Завершить",  L"Закрыть"};
const wchar_t* const kSecondaryTexts[] = {L"Отмена", L"Назад", L"Обзор"};
const wchar_t* const kHeadingTexts[] = {L"Устанавливаем Orvane", L"Orvane готов к работе",
                                        L"Удалить Orvane", L"Удаляем Orvane", L"Orvane удален"};
const wchar_t* const kEyebrowTexts[] = {L"РАСШИРЕННЫЕ НАСТРОЙКИ", L"УСТАНОВКА ЗАВЕРШЕНА"};
constexpr wchar_t kDeleteText[] = L"Удалить";
constexpr wchar_t kWarningBeginning[] = L"Важно:";
constexpr wchar_t kWelcomeHeadingText[] = L"Orvane для вашей команды";
constexpr wchar_t kEyebrowBeginning[] = L"ORVANE DESKTOP";

// Compares the control's whole text with each entry in turn. N comes from the array, so adding a
// caption to a list needs no other change.
template <int N>
bool text_is_one_of(HWND control, const wchar_t* const (&texts)[N]) {
  for (const wchar_t* text : texts) {
    if (window_text_equals(control, text)) return true;
  }
  return false;
}

// A negative height asks for a character height rather than a cell height. MulDiv rounds, so 10
// points at 96 DPI is 13.33, giving height -13; at 144 DPI it gives -20.
HFONT make_font(int points, int weight, const wchar_t* face, UINT dpi) {
  return CreateFontW(-MulDiv(points, static_cast<int>(dpi), 72), 0, 0, 0, weight, FALSE, FALSE,
                     FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     CLEARTYPE_QUALITY, 0, face);
}

// Returns the brush so the caller can hand it straight back as the WM_CTLCOLOR* answer.
HBRUSH paint_colours(HDC dc, COLORREF text, COLORREF background, HBRUSH brush) {
  SetTextColor(dc, text);
  SetBkColor(dc, background);
  return brush;
}

// The colour rules for texts and buttons on a page; the first rule that holds wins.
HBRUSH apply_colour_rules(HDC dc, HWND control) {
  // The order of the tests decides: a text found in the primary list is coloured as primary even
  // if a later rule would also hold, and anything unmatched gets the page colours.
  const ChromeResources& r = g_resources;
  if (is_primary_text(control)) return paint_colours(dc, kWhite, kPrimaryColour, r.primary_brush);
  if (window_text_equals(control, kDeleteText))
    return paint_colours(dc, kWhite, kDeleteColour, r.delete_brush);
  if (is_secondary_text(control))
    return paint_colours(dc, kSecondaryTextColour, kSecondaryColour, r.secondary_brush);
  if (window_text_starts_with(control, kWarningBeginning))
    return paint_colours(dc, kWarningTextColour, kWarningColour, r.warning_brush);
  return paint_colours(dc, kBodyTextColour, kPageColour, r.page_brush);
}

// Order matters here too: the welcome heading is tested before the other headings. Button captions
// that appear on static controls get the button font, and any other static text gets the body
// font.
HFONT static_text_font(HWND control) {
  const ChromeResources& r = g_resources;
  if (window_text_equals(control, kWelcomeHeadingText)) return r.welcome_heading_font;
  if (text_is_one_of(control, kHeadingTexts)) return r.heading_font;
  if (window_text_starts_with(control, kEyebrowBeginning)) return r.eyebrow_font;
  if (text_is_one_of(control, kEyebrowTexts)) return r.eyebrow_font;
  if (is_primary_text(control) || is_secondary_text(control) ||
      window_text_equals(control, kDeleteText))
    return r.button_font;
  return r.body_font;
}

}  // namespace

bool window_text_equals(HWND control, const wchar_t* text) {
  wchar_t buffer[kTextUnits];
  // Keeps the buffer a valid empty string if GetWindowTextW copies nothing, so a control without
  // text equals only an empty text.
  buffer[0] = L'\0';
  GetWindowTextW(control, buffer, kTextUnits);
  return lstrcmpW(buffer, text) == 0;
}

bool window_text_starts_with(HWND control, const wchar_t* beginning) {
  wchar_t buffer[kTextUnits];
  buffer[0] = L'\0';
  GetWindowTextW(control, buffer, kTextUnits);
  // Unit by unit, case-sensitive; the text's terminating NUL ends a too-short text as a mismatch.
  const int length = lstrlenW(beginning);
  // An empty beginning has length 0 and so matches every text.
  for (int i = 0; i < length; ++i) {
    if (buffer[i] != beginning[i]) return false;
  }
  return true;
}

bool is_primary_text(HWND control) { return text_is_one_of(control, kPrimaryTexts); }

bool is_secondary_text(HWND control) { return text_is_one_of(control, kSecondaryTexts); }

void ensure_chrome_resources(HWND window) {
  ChromeResources& r = g_resources;
  // Only page_brush is checked; the other ten handles are taken to have been made in the same
  // call.
  if (r.page_brush) return;
  // Every font is sized for this window's DPI at the first call and never remade afterwards.
  const UINT dpi = GetDpiForWindow(window);
  r.page_brush = CreateSolidBrush(kPageColour);
  r.secondary_brush = CreateSolidBrush(kSecondaryColour);
  r.primary_brush = CreateSolidBrush(kPrimaryColour);
  r.delete_brush = CreateSolidBrush(kDeleteColour);
  r.warning_brush = CreateSolidBrush(kWarningColour);
  r.heading_font = make_font(22, 700, L"Segoe UI", dpi);
  r.welcome_heading_font = make_font(20, 700, L"Segoe UI", dpi);
  r.body_font = make_font(10, 500, L"Segoe UI", dpi);
  r.eyebrow_font = make_font(8, 700, L"Segoe UI", dpi);
  r.button_font = make_font(9, 700, L"Segoe UI", dpi);
  r.title_bar_button_font = make_font(10, 600, L"Segoe UI Semibold", dpi);
}

LRESULT CALLBACK inner_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  // Read before the switch, so WM_NCDESTROY can remove the property and still forward to the saved
  // procedure.
  const WNDPROC previous = reinterpret_cast<WNDPROC>(GetPropW(page, kPageProcProperty));
  HDC dc = reinterpret_cast<HDC>(wparam);
  HWND control = reinterpret_cast<HWND>(lparam);
  switch (message) {
    case WM_CTLCOLORSTATIC:
      // Statics without text are drawn over the page with a hollow brush instead of the page fill.
      if (GetWindowTextLengthW(control) == 0) {
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
      }
      SetBkMode(dc, OPAQUE);
      return reinterpret_cast<LRESULT>(apply_colour_rules(dc, control));
    case WM_CTLCOLORBTN:
      SetBkMode(dc, OPAQUE);
      return reinterpret_cast<LRESULT>(apply_colour_rules(dc, control));
    // Only the colours are set here. The brush comes from the previous procedure, to which the
    // message is forwarded.
    case WM_CTLCOLOREDIT:
      SetTextColor(dc, kBodyTextColour);
      SetBkColor(dc, kWhite);
      break;
    case WM_NCDESTROY:
      RemovePropW(page, kPageProcProperty);
      break;
    default:
      break;
  }
  // The property is set right after the procedure is replaced, before any message can arrive;
  // a page without it can only be one whose property someone else removed.
  if (!previous) return DefWindowProcW(page, message, wparam, lparam);
  return CallWindowProcW(previous, page, message, wparam, lparam);
}

void apply_chrome_font(HWND control) {
  wchar_t class_name[kClassUnits];
  class_name[0] = L'\0';
  GetClassNameW(control, class_name, kClassUnits);
  HFONT font;
  // Class names are compared case-insensitively. Button controls get the body font, not the button
  // font, and controls of any other class keep their own font.
  if (lstrcmpiW(class_name, L"Static") == 0) {
    font = static_text_font(control);
  } else if (lstrcmpiW(class_name, L"Button") == 0) {
    font = g_resources.body_font;
  } else {
    return;
  }
  // A null font, as before ensure_chrome_resources has run, makes the control use the system font.
  // TRUE redraws the control at once.
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// Returning TRUE keeps EnumChildWindows going through every descendant.
BOOL CALLBACK apply_font_callback(HWND control, LPARAM) {
  apply_chrome_font(control);
  return TRUE;
}

}  // namespace chrome
