// Drives the installer chrome library from a wizard-like window and checks what a user of the
// installer would see, through plain Win32 calls: window geometry, window procedures and
// properties, fonts, colours answered to the colour messages, pixels painted on styled buttons,
// messages sent or posted, and whether the process ends.
//
// Usage: chrome_tests.exe <dll> <scenario> [arguments]
//   main [--helper <exe>] [--finish <launch path>]
//                                   every check that leaves the process running; the helper (by
//                                   default this program) owns windows of another process; with
//                                   --finish the run ends through the finish step, box checked
//   dpi <expected dpi>              sizes and fonts at the DPI the prefix was set to
//   workarea                        centring in a work area narrower than the wizard
//   finish-* <launch path>          one way of reaching the finish step (see run_finish)
// Prints one "ok"/"not ok" line per check. Exit code: 0 when every check passed (for finish
// scenarios: the finish step ended the process with 0), otherwise non-zero.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Reporting

int g_failures = 0;

// Records one test result in TAP-like form. A failure raises g_failures, which decides the exit
// code of every scenario. The optional printf-style detail is printed after a colon only when it
// formats to a non-empty string, so callers that pass no detail get a bare "not ok - name" line.
void check(bool ok, const char* name, const char* detail_format = "", ...) {
  char detail[512] = "";
  va_list args;
  va_start(args, detail_format);
  // The detail is cut to 511 characters, because vsnprintf never writes past the buffer.
  vsnprintf(detail, sizeof detail, detail_format, args);
  va_end(args);
  if (ok) {
    printf("ok - %s\n", name);
  } else {
    ++g_failures;
    printf("not ok - %s%s%s\n", name, detail[0] ? ": " : "", detail);
  }
  // Flushed after every line so that a scenario that ends the process abruptly, such as the finish
  // step, still leaves all earlier results on stdout.
  fflush(stdout);
}

// Converts a wide string to UTF-8 for printing. The text must fit a 1024-byte buffer; the Cyrillic
// labels used here take two bytes per letter.
std::string narrow(const wchar_t* text) {
  char buffer[1024];
  // The -1 length makes the terminating null part of the conversion, so the buffer can be returned
  // as a C string.
  WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// The library under test

using AttachChromeFn = BOOL(WINAPI*)(HWND);
using ConfigureFinishFn = BOOL(WINAPI*)(HWND, const wchar_t*);
using StyleButtonFn = BOOL(WINAPI*)(HWND, int, int, HWND);

// The three entry points are filled by load_library and called directly by the checks, so every
// scenario except host-window must load the library first.
AttachChromeFn AttachChrome;
ConfigureFinishFn ConfigureFinish;
StyleButtonFn StyleButton;

// Loads the library under test and resolves each export under two names: the plain name and the
// stdcall-decorated one, whose @N suffix is the byte count of the arguments. Each pair must give
// the same address. Returns false when the library does not load or any plain name is missing.
bool load_library(const wchar_t* path) {
  HMODULE dll = LoadLibraryW(path);
  check(dll != nullptr, "library loads", "LoadLibraryW error %lu", GetLastError());
  if (!dll) return false;
  // Each entry pairs the two names of one export with the global pointer it fills.
  struct Export {
    const char* plain;
    const char* decorated;
    FARPROC* slot;
  } exports[] = {
      {"AttachChrome", "_AttachChrome@4", reinterpret_cast<FARPROC*>(&AttachChrome)},
      {"ConfigureFinish", "_ConfigureFinish@8", reinterpret_cast<FARPROC*>(&ConfigureFinish)},
      {"StyleButton", "_StyleButton@16", reinterpret_cast<FARPROC*>(&StyleButton)},
  };
  bool all = true;
  // Every export is checked even after a failure, so one run reports all names that do not
  // resolve.
  for (const Export& e : exports) {
    FARPROC plain = GetProcAddress(dll, e.plain);
    FARPROC decorated = GetProcAddress(dll, e.decorated);
    const std::string name = std::string("both export names resolve to one function: ") + e.plain;
    check(plain && plain == decorated, name.c_str(), "%p vs %p",
          reinterpret_cast<void*>(plain), reinterpret_cast<void*>(decorated));
    *e.slot = plain;
    // Only the plain name decides success; a decorated name that is missing or different fails its
    // check but does not stop the run.
    all = all && plain;
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// The host: a wizard window with pages, its own buttons and message logs

constexpr UINT_PTR kRestyleTimer = 2839;
// Window property that the library is expected to set on each page it subclasses, holding the
// page's procedure from just before the subclassing.
constexpr wchar_t kPageProperty[] = L"OrvaneOriginalDialogProc";
// Window property that the library is expected to set on each control passed to StyleButton. Only
// its presence and its identity across restyling are checked.
constexpr wchar_t kActionProperty[] = L"OrvaneActionState";

// One message as seen by a host procedure, kept so that the checks can count what the library
// passed on or sent.
struct Logged {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};
// Shared by every logging procedure. Checks clear it before the messages they count, because
// entries from earlier steps would be counted too.
std::vector<Logged> g_log;

// Counts logged entries that match window, message and wparam; lparam is ignored.
size_t count_logged(HWND window, UINT message, WPARAM wparam) {
  size_t n = 0;
  for (const Logged& m : g_log)
    if (m.window == window && m.message == message && m.wparam == wparam) ++n;
  return n;
}

// The wizard's own procedure, the one the library puts itself in front of. It records what is
// passed on to it; a caption press is only recorded so that no modal move loop starts.
LRESULT CALLBACK host_wizard_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  // Only the messages the checks count are logged. Returning 0 for them keeps DefWindowProc out:
  // no move loop on a caption press, no destruction on WM_CLOSE.
  switch (message) {
    case WM_NCLBUTTONDOWN:
    case WM_LBUTTONDOWN:
    case WM_COMMAND:
    case WM_TIMER:
    case WM_CLOSE:
      g_log.push_back({w, message, wparam, lparam});
      return 0;
    default:
      return DefWindowProcW(w, message, wparam, lparam);
  }
}

// A plain control that records keys, fonts and what it still carries when it is destroyed.
HWND g_destroyed_control;
// Starts as 1, which no GetPropW result can be after a successful read of a missing property, so a
// later null proves that the read happened and found nothing.
HANDLE g_action_property_at_ncdestroy = reinterpret_cast<HANDLE>(1);
// Logs to g_log and still passes every message to DefWindowProc, so a control of this class
// behaves like a plain window while the checks watch what reaches it.
LRESULT CALLBACK logging_control_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_KEYUP:
    case WM_SETFONT:
      g_log.push_back({w, message, wparam, lparam});
      break;
    case WM_NCDESTROY:
      g_destroyed_control = w;
      // Read while the control's own procedure handles WM_NCDESTROY, which the library's subclass
      // sees first. A null here shows that the library took its property off before passing the
      // message on.
      g_action_property_at_ncdestroy = GetPropW(w, kActionProperty);
      break;
    default:
      break;
  }
  return DefWindowProcW(w, message, wparam, lparam);
}

// A page procedure of the host's own, put on a page before the library sees it: records commands,
// answers edit colours with a brush of its own without touching the device context, and notes
// whether the library's property is still there when the page is destroyed.
WNDPROC g_dialog_proc;
// The brush host_page_proc answers to WM_CTLCOLOREDIT. It is created in check_pages just before
// the edit-colour check, so it stays null until then.
HBRUSH g_host_edit_brush;
// Same sentinel idea as for the action property: 1 means the page has not yet been destroyed.
HANDLE g_page_property_at_ncdestroy = reinterpret_cast<HANDLE>(1);
// Installed on a page before the library sees it, so the library's subclass sits in front of this
// procedure and this procedure in front of g_dialog_proc.
LRESULT CALLBACK host_page_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      g_log.push_back({w, message, wparam, lparam});
      return 0;
    case WM_CTLCOLOREDIT:
      // Answers without touching the DC, so any text or background colour found on the DC
      // afterwards was set by the library.
      return reinterpret_cast<LRESULT>(g_host_edit_brush);
    case WM_NCDESTROY:
      g_page_property_at_ncdestroy = GetPropW(w, kPageProperty);
      break;
    default:
      break;
  }
  // Forwards to the procedure the page had when it was created; g_dialog_proc must be set before
  // any page carries this procedure.
  return CallWindowProcW(g_dialog_proc, w, message, wparam, lparam);
}

// The wizard's buttons 1, 2 and 3: a click only counts, so that nothing else happens.
WNDPROC g_button_proc;
// Indexed by control id 1, 2 or 3; slot 0 is never used. Checks reset the slot they look at before
// acting.
int g_clicks[4];
// Replaces the procedure of the wizard's three buttons so that a BM_CLICK, sent or dispatched
// after a post, is only counted. The real button would otherwise send WM_COMMAND to the wizard.
LRESULT CALLBACK counting_button_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == BM_CLICK) {
    const int id = GetDlgCtrlID(w);
    if (id >= 1 && id <= 3) ++g_clicks[id];
    // BM_CLICK never reaches the Button procedure, so no WM_COMMAND follows from it.
    return 0;
  }
  // Every other message gets the stock Button behaviour, including painting and WM_SETFONT.
  return CallWindowProcW(g_button_proc, w, message, wparam, lparam);
}

HINSTANCE g_instance;

// Registers the two host classes; both share one WNDCLASSW that differs only in procedure and
// name. The progress class is initialised here because the installation-page checks create
// progress bars.
void register_classes() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = host_wizard_proc;
  wc.hInstance = g_instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"OrvaneTestWizard";
  RegisterClassW(&wc);
  wc.lpfnWndProc = logging_control_proc;
  wc.lpszClassName = L"OrvaneTestControl";
  RegisterClassW(&wc);
  // Only ICC_PROGRESS_CLASS is requested: Static, Button and Edit are built-in classes, and #32770
  // is the system dialog class.
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);
}

// Thin CreateWindowExW wrapper; for child windows the id is passed through the HMENU argument, as
// Win32 requires.
HWND make_window(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h,
                 HWND parent, int id = 0) {
  return CreateWindowExW(0, cls, text, style, x, y, w, h, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), g_instance, nullptr);
}

// Top-level windows are never destroyed or hidden once shown: without a window manager, Wine
// waits two seconds for each one to be withdrawn.
HWND make_top(const wchar_t* title, int x = 20, int y = 20, int w = 400, int h = 300,
              bool visible = true) {
  // WS_POPUP gives a top-level window with no frame or caption, so its window rectangle equals its
  // client rectangle and the geometry checks can compare sizes directly.
  return make_window(L"OrvaneTestWizard", title, WS_POPUP | (visible ? WS_VISIBLE : 0), x, y, w,
                     h, nullptr);
}

// Pages are children of the dialog class #32770, the class the library looks for among the
// wizard's children.
HWND make_page(HWND wizard, int x, int y, int w, int h, bool visible = true) {
  // Created without a dialog template, so the page has the dialog class procedure but no controls
  // until the checks add them.
  return make_window(L"#32770", L"", WS_CHILD | (visible ? WS_VISIBLE : 0), x, y, w, h, wizard);
}

HWND make_static(HWND parent, const wchar_t* text, int x = 0, int y = 0, int w = 10, int h = 10,
                 DWORD extra = 0, int id = 0) {
  return make_window(L"Static", text, WS_CHILD | extra, x, y, w, h, parent, id);
}

// buttons is indexed by control id 1 to 3, matching g_clicks; buttons[0] stays null.
struct Wizard {
  HWND window;
  HWND buttons[4];
};

// Builds the host wizard: a 400x300 top-level window at 20,20 with three buttons, ids 1, 2 and 3,
// each subclassed to count clicks. The buttons sit beyond that size, at x 510, 580 and 650, y 440.
Wizard make_wizard() {
  Wizard wz = {};
  wz.window = make_top(L"Orvane Setup");
  for (int id = 1; id <= 3; ++id) {
    wz.buttons[id] =
        make_window(L"Button", L"btn", WS_CHILD | WS_VISIBLE, 440 + id * 70, 440, 60, 24,
                    wz.window, id);
    // Each call returns the Button class procedure, which all three buttons share, so keeping only
    // the last value is enough for counting_button_proc.
    g_button_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
        wz.buttons[id], GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(counting_button_proc)));
  }
  return wz;
}

// Dispatches every message for at least the given time, which lets the library's real timer fire
// and posted messages be handled.
void pump(DWORD milliseconds) {
  const DWORD end = GetTickCount() + milliseconds;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // The signed difference keeps the deadline test right when GetTickCount wraps around.
    if (static_cast<LONG>(GetTickCount() - end) >= 0) return;
    // Sleeps at most 10 ms, or less if input arrives, so the loop does not spin.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Sends the restyle timer's message directly so that a check sees its effect at once instead of
// waiting for the real 100 ms timer.
void tick(HWND wizard) { SendMessageW(wizard, WM_TIMER, kRestyleTimer, 0); }

// Removes a posted message of that kind for that window; true when there was one.
bool take_posted(HWND window, UINT message, MSG* out = nullptr) {
  MSG m;
  // The message filter is the single message asked for; with a null window any window of this
  // thread would match.
  if (!PeekMessageW(&m, window, message, message, PM_REMOVE | PM_NOYIELD)) return false;
  if (out) *out = m;
  return true;
}

// Reads the current procedure, which is how the checks tell whether the library subclassed a
// window.
WNDPROC window_proc(HWND w) {
  return reinterpret_cast<WNDPROC>(GetWindowLongPtrW(w, GWLP_WNDPROC));
}

RECT window_rect(HWND w) {
  RECT r = {};
  GetWindowRect(w, &r);
  return r;
}

// Screen DPI read in wmain from LOGPIXELSX; 96 is the value until then. Font heights and painting
// comparisons use it.
UINT g_dpi = 96;

// ---------------------------------------------------------------------------------------------
// Fonts

struct FontSpec {
  // Font sizes are in points; check_font and pixels_unlike turn them into a negative LOGFONT
  // height at the current DPI.
  int points;
  int weight;
  const wchar_t* face;
};
// Expected fonts for each kind of text the library recognises; weight 700 is bold, 600 semibold
// and 500 medium.
constexpr FontSpec kHeading = {22, 700, L"Segoe UI"};
constexpr FontSpec kWelcome = {20, 700, L"Segoe UI"};
constexpr FontSpec kBody = {10, 500, L"Segoe UI"};
constexpr FontSpec kEyebrow = {8, 700, L"Segoe UI"};
constexpr FontSpec kButton = {9, 700, L"Segoe UI"};
constexpr FontSpec kTitleBarButton = {10, 600, L"Segoe UI Semibold"};

// Compares the font a control reports through WM_GETFONT with the expected face, weight and
// height, and also requires ClearType quality, DEFAULT_CHARSET and no italic. A control without a
// font fails, and its details print as zeros.
void check_font(HWND control, const FontSpec& want, UINT dpi, const char* name) {
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
  LOGFONTW lf = {};
  const bool got = font && GetObjectW(font, sizeof lf, &lf) == sizeof lf;
  // Negative height means character height in pixels. For example 22 points at 96 DPI: MulDiv(22,
  // 96, 72) = 2112 / 72 = 29.33, rounded to 29, so -29.
  const LONG height = -MulDiv(want.points, static_cast<int>(dpi), 72);
  check(got && lf.lfHeight == height && lf.lfWeight == want.weight &&
            lstrcmpW(lf.lfFaceName, want.face) == 0 && lf.lfQuality == CLEARTYPE_QUALITY &&
            lf.lfCharSet == DEFAULT_CHARSET && !lf.lfItalic,
        name, "got %s height %ld weight %ld face '%s', want height %ld weight %d face '%s'",
        got ? "a font" : "no font", lf.lfHeight, lf.lfWeight, narrow(lf.lfFaceName).c_str(),
        height, want.weight, narrow(want.face).c_str());
}

// ---------------------------------------------------------------------------------------------
// Pixels

COLORREF pixel(HWND w, int x, int y) {
  // Forces any pending WM_PAINT first, so the pixel read shows the control's latest state and not
  // what was on screen before.
  UpdateWindow(w);
  HDC dc = GetDC(w);
  const COLORREF c = GetPixel(dc, x, y);
  ReleaseDC(w, dc);
  return c;
}

// Border colour the styled controls are expected to draw: each channel scaled to 93 percent and
// rounded down. For 0xEB6325, red 0x25 = 37 gives 34 = 0x22, green 0x63 = 99 gives 92 = 0x5C, blue
// 0xEB = 235 gives 218 = 0xDA, so the border is 0xDA5C22.
constexpr COLORREF border_of(COLORREF fill) {
  return RGB(GetRValue(fill) * 93 / 100, GetGValue(fill) * 93 / 100, GetBValue(fill) * 93 / 100);
}
// Checks the two worked values at compile time, so a change to the formula shows up in the build.
static_assert(border_of(0xEB6325) == 0xDA5C22 && border_of(0xF8F1EB) == 0xE6E0DA);

// A 32-bit top-down DIB selected into a memory DC.
struct Surface {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  DWORD* bits = nullptr;
  int width = 0, height = 0;

  // A failed DC or DIB section leaves bits null; capture and pixels_unlike test bits before using
  // it.
  Surface(int w, int h) : width(w), height(h) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // Negative height makes the DIB top-down, so row y starts at bits + y * width, matching window
    // coordinates.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    dc = CreateCompatibleDC(nullptr);
    void* p = nullptr;
    bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<DWORD*>(p);
    old = SelectObject(dc, bitmap);
  }
  // The original bitmap is selected back before deleting, since a bitmap still selected into a DC
  // cannot be deleted.
  ~Surface() {
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // Pixel count as size_t, computed without int overflow.
  size_t size() const { return static_cast<size_t>(width) * height; }
};

// The control's client area as the screen shows it, 0x00RRGGBB per pixel.
std::vector<DWORD> capture(HWND w) {
  // The copy is taken from the screen DC of the control, so the control must be visible and up to
  // date for the capture to show its painting.
  UpdateWindow(w);
  RECT r;
  GetClientRect(w, &r);
  // The surface has the client size; a zero-sized client gives an empty result.
  Surface s(r.right, r.bottom);
  HDC window_dc = GetDC(w);
  BitBlt(s.dc, 0, 0, r.right, r.bottom, window_dc, 0, 0, SRCCOPY);
  ReleaseDC(w, window_dc);
  // Makes GDI finish the BitBlt before the DIB bits are read from memory.
  GdiFlush();
  if (!s.bits) return {};
  std::vector<DWORD> pixels(s.bits, s.bits + s.size());
  // DIB pixels are 0x00RRGGBB in the low three bytes; the top byte is cleared so that comparisons
  // do not depend on what GDI leaves there.
  for (DWORD& p : pixels) p &= 0xFFFFFF;
  return pixels;
}

// Converts a COLORREF (0x00BBGGRR) to DIB order (0x00RRGGBB). For example 0xEB6325 becomes
// 0x2563EB.
DWORD rgb_of(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Counts exact matches only, so antialiased text edges do not count, only pixels in the pure text
// colour.
int count_pixels(HWND w, COLORREF colour) {
  int n = 0;
  for (DWORD p : capture(w)) n += p == rgb_of(colour) ? 1 : 0;
  return n;
}

// How a styled button ought to look, drawn here with plain GDI over what the control shows
// (so that the corners outside a rounded shape match): the number of pixels that differ.
struct Look {
  COLORREF fill, text;
  bool square;
  FontSpec font;
  std::wstring label;
  UINT text_flags;
};
// Copies the control's current pixels into a scratch surface, draws the expected look over them
// with plain GDI, and counts the pixels that change. The copy first means pixels the rounded shape
// does not cover keep what the control shows. Returns 0 for a perfect match and -1 when nothing
// could be captured.
int pixels_unlike(HWND control, const Look& look) {
  const std::vector<DWORD> shown = capture(control);
  RECT r;
  GetClientRect(control, &r);
  Surface s(r.right, r.bottom);
  // A size mismatch means the capture failed or the client size changed between the two reads.
  if (!s.bits || shown.size() != s.size()) return -1;
  std::copy(shown.begin(), shown.end(), s.bits);
  HBRUSH brush = CreateSolidBrush(look.fill);
  HPEN pen = CreatePen(PS_SOLID, 1, border_of(look.fill));
  HFONT font = CreateFontW(-MulDiv(look.font.points, static_cast<int>(g_dpi), 72), 0, 0, 0,
                           look.font.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                           OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0,
                           look.font.face);
  SelectObject(s.dc, brush);
  SelectObject(s.dc, pen);
  // 8 is the corner ellipse size RoundRect takes; 0 gives plain right angles.
  const int corner = look.square ? 0 : 8;
  RoundRect(s.dc, 0, 0, r.right, r.bottom, corner, corner);
  SetBkMode(s.dc, TRANSPARENT);
  SetTextColor(s.dc, look.text);
  SelectObject(s.dc, font);
  DrawTextW(s.dc, look.label.c_str(), -1, &r, look.text_flags);
  GdiFlush();
  int differing = 0;
  // The drawn bits are masked as in capture, so only colour differences are counted.
  for (size_t i = 0; i < s.size(); ++i) differing += (s.bits[i] & 0xFFFFFF) != shown[i] ? 1 : 0;
  // Stock objects are selected back before the created font, pen and brush are deleted, since
  // selected objects cannot be deleted.
  SelectObject(s.dc, GetStockObject(SYSTEM_FONT));
  SelectObject(s.dc, GetStockObject(WHITE_BRUSH));
  SelectObject(s.dc, GetStockObject(BLACK_PEN));
  DeleteObject(font);
  DeleteObject(pen);
  DeleteObject(brush);
  return differing;
}

// Packs client coordinates into a message lParam. A negative value is cast to WORD, so -3 travels
// as 0xFFFD and reads back as -3 through signed extraction.
LPARAM point(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

// Puts the real cursor over the control as well as sending WM_MOUSEMOVE, so code that reads the
// cursor position or tracks leaving sees the pointer inside.
void hover(HWND control) {
  RECT r = window_rect(control);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  SendMessageW(control, WM_MOUSEMOVE, 0, point(5, 5));
}

// ---------------------------------------------------------------------------------------------
// Checks of the main scenario

void check_geometry(HWND wizard, UINT dpi, const char* label) {
  // Checks that the window has the wizard size scaled to the DPI and is centred in the primary
  // work area. At 120 DPI: MulDiv(760, 120, 96) = 950 and MulDiv(480, 120, 96) = 600.
  RECT work = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int w = MulDiv(760, static_cast<int>(dpi), 96), h = MulDiv(480, static_cast<int>(dpi), 96);
  // Integer division rounds toward zero, so a work area narrower than the window gives a small
  // negative x; run_workarea checks exactly that case.
  const int x = work.left + (work.right - work.left - w) / 2;
  const int y = work.top + (work.bottom - work.top - h) / 2;
  const RECT r = window_rect(wizard);
  check(r.left == x && r.top == y && r.right - r.left == w && r.bottom - r.top == h, label,
        "got %ld,%ld %ldx%ld, want %d,%d %dx%d (work area %ld,%ld-%ld,%ld, dpi %u)", r.left, r.top,
        r.right - r.left, r.bottom - r.top, x, y, w, h, work.left, work.top, work.right,
        work.bottom, dpi);
}

// Runs the first AttachChrome calls of the main scenario: the null case, the wizard itself, a
// second window, and a repeat on the wizard. Only the wizard is expected to change.
void check_attach(const Wizard& wz) {
  const RECT before = window_rect(wz.window);
  // A null call must neither return TRUE nor move, resize or subclass anything.
  check(AttachChrome(nullptr) == FALSE, "AttachChrome(null) answers 0");
  const RECT after_null = window_rect(wz.window);
  check(EqualRect(&before, &after_null) && window_proc(wz.window) == host_wizard_proc,
        "AttachChrome(null) changes nothing");

  check(AttachChrome(wz.window) == TRUE, "AttachChrome answers 1");
  check_geometry(wz.window, 96, "wizard is 760x480 at 96 DPI, centred in the work area");
  check(window_proc(wz.window) != host_wizard_proc, "wizard procedure is replaced");

  // Hidden so that it is never shown; a second attach with a different window must leave its
  // rectangle and procedure as they were.
  HWND other = make_top(L"Other", 30, 30, 300, 200, false);
  const RECT other_before = window_rect(other);
  const WNDPROC other_proc = window_proc(other);
  check(AttachChrome(other) == TRUE, "second AttachChrome, another window, answers 1");
  const RECT other_after = window_rect(other);
  check(EqualRect(&other_before, &other_after) && window_proc(other) == other_proc,
        "second AttachChrome leaves the other window as it was");
  const WNDPROC attached = window_proc(wz.window);
  // Repeating the call on the wizard must not stack a second subclass; the procedure stays the one
  // installed first.
  check(AttachChrome(wz.window) == TRUE && window_proc(wz.window) == attached,
        "AttachChrome again on the wizard answers 1 and changes nothing");

  // With no #32770 child yet, the tick has no page to look at and must not hide the buttons.
  tick(wz.window);
  bool visible = true;
  for (int id = 1; id <= 3; ++id) visible = visible && IsWindowVisible(wz.buttons[id]);
  check(visible, "a tick before any page exists leaves the buttons alone");
}

// Checks which wizard messages the library handles itself and which it passes on to
// host_wizard_proc, which logs them.
void check_wizard_messages(const Wizard& wz) {
  g_log.clear();
  // Timer id 77 stands for any timer of the host and must reach host_wizard_proc exactly once.
  SendMessageW(wz.window, WM_TIMER, 77, 0);
  tick(wz.window);
  check(count_logged(wz.window, WM_TIMER, 77) == 1, "another timer's tick is passed on");
  check(count_logged(wz.window, WM_TIMER, kRestyleTimer) == 0, "the restyle tick is not passed on");

  RECT client;
  GetClientRect(wz.window, &client);
  // Each press names the expected outcome: a window move, seen as WM_NCLBUTTONDOWN with HTCAPTION
  // in the log, or WM_LBUTTONDOWN passed on unchanged. The table marks the band edges: row 41
  // moves and row 42 does not; column right - 97 moves and right - 96 does not. With right = 760,
  // x = 663 moves and 664 does not.
  struct Press {
    int x, y;
    bool drags;
  } presses[] = {
      {10, 41, true},
      {10, 42, false},
      {10, 0, true},
      {static_cast<int>(client.right) - 97, 10, true},
      {static_cast<int>(client.right) - 96, 10, false},
      {10, -1, false},
  };
  for (const Press& p : presses) {
    g_log.clear();
    // The row -1 press travels as 0xFFFF; it is expected to be passed on, not read as a row near
    // the top.
    SendMessageW(wz.window, WM_LBUTTONDOWN, MK_LBUTTON, point(p.x, p.y));
    // A move is expected to appear only as WM_NCLBUTTONDOWN with HTCAPTION, and the original press
    // must not also be passed on.
    const bool moved = count_logged(wz.window, WM_NCLBUTTONDOWN, HTCAPTION) == 1;
    const bool passed = count_logged(wz.window, WM_LBUTTONDOWN, MK_LBUTTON) == 1;
    char name[128];
    snprintf(name, sizeof name, "press at %d,%d %s", p.x, p.y,
             p.drags ? "starts a window move" : "is passed on");
    check(p.drags ? (moved && !passed) : (!moved && passed), name, "move %d, passed on %d", moved,
          passed);
  }

  g_log.clear();
  SendMessageW(wz.window, WM_COMMAND, MAKEWPARAM(1234, BN_CLICKED), 0);
  check(count_logged(wz.window, WM_COMMAND, MAKEWPARAM(1234, BN_CLICKED)) == 1,
        "other commands are passed on");

  SendMessageW(wz.window, WM_COMMAND, MAKEWPARAM(9001, BN_CLICKED), 0);
  // The log still holds only the command 1234 entry, so command 9001 is handled by the library and
  // not passed on.
  check(IsIconic(wz.window) && g_log.size() == 1, "command 9001 minimises the wizard");
  ShowWindow(wz.window, SW_RESTORE);

  // Drains any WM_CLOSE left in the queue so that the check below sees only the one this command
  // posts.
  while (take_posted(wz.window, WM_CLOSE)) {
  }
  // Before the finish, 9002 is expected to post WM_CLOSE rather than end the process, and not to
  // be passed on.
  SendMessageW(wz.window, WM_COMMAND, MAKEWPARAM(9002, 0), 0);
  check(take_posted(wz.window, WM_CLOSE) && g_log.size() == 1,
        "command 9002 before the finish posts WM_CLOSE to the wizard");
}

// Checks how pages are taken over and restyled: subclassing by the real timer, fonts by class and
// text, colour answers, and cleanup on destruction. Returns the first page, which later checks use
// as parent for their controls.
HWND check_pages(const Wizard& wz) {
  // A page that appears after AttachChrome is taken over by the running timer.
  HWND page = make_page(wz.window, 10, 50, 360, 380);
  // The dialog procedure is kept before the library runs, so the property can be compared with it
  // and host_page_proc can forward to it.
  const WNDPROC dialog_proc = window_proc(page);
  g_dialog_proc = dialog_proc;
  HWND welcome = make_static(page, L"Orvane для вашей команды");
  // 350 ms gives the 100 ms timer several chances to fire; no tick is sent by hand here.
  pump(350);
  check(GetPropW(page, kPageProperty) == reinterpret_cast<HANDLE>(dialog_proc) &&
            window_proc(page) != dialog_proc,
        "the 100 ms timer subclasses a new page and keeps its procedure in the property");
  check_font(welcome, kWelcome, g_dpi, "the timer applies fonts on a new page");
  const WNDPROC page_proc = window_proc(page);
  tick(wz.window);
  check(window_proc(page) == page_proc &&
            GetPropW(page, kPageProperty) == reinterpret_cast<HANDLE>(dialog_proc),
        "a page is subclassed only once");

  // A page that already has the host's own procedure in front of its dialog procedure.
  HWND host_page = make_page(wz.window, 380, 50, 370, 180);
  // host_page_proc is installed with no tick in between, so the library first sees this page with
  // the host's procedure already in place.
  SetWindowLongPtrW(host_page, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(host_page_proc));
  // A child that is not a page: neither it nor what it holds is touched.
  HWND not_page = make_window(L"OrvaneTestControl", L"", WS_CHILD, 0, 0, 10, 10, wz.window);
  HWND inside_not_page = make_static(not_page, L"Устанавливаем Orvane");
  tick(wz.window);
  // The property must hold the procedure that was current at subclassing time, which here is
  // host_page_proc, not the dialog class procedure.
  check(GetPropW(host_page, kPageProperty) == reinterpret_cast<HANDLE>(host_page_proc),
        "the property holds the page's procedure of the moment, the host's own");
  // The not-page and the Static inside it are checked together: no property, no subclass, and no
  // font, which a Static created without WM_SETFONT reports as null.
  check(!GetPropW(not_page, kPageProperty) && window_proc(not_page) == logging_control_proc &&
            SendMessageW(inside_not_page, WM_GETFONT, 0, 0) == 0,
        "a child of another class than #32770 is not restyled");

  // Fonts by class and text, also on controls nested deeper in the page.
  HFONT own_font = CreateFontW(-15, 0, 0, 0, 400, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  // An Edit with a font of its own; the library must not replace it.
  HWND edit = make_window(L"Edit", L"Устанавливаем Orvane", WS_CHILD, 0, 0, 50, 20, page);
  SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(own_font), FALSE);
  // A non-page container inside a page, with a Static in it, shows that fonts are applied below
  // the page's direct children.
  HWND container = make_window(L"OrvaneTestControl", L"", WS_CHILD, 0, 0, 50, 50, page);
  HWND nested = make_static(container, L"Orvane готов к работе");
  // Each case names class, text and expected font. The Static texts include near misses, such as a
  // missing letter, an extra colon or a lowercase first letter, which must fall back to the body
  // font. Every Button gets the body font whatever its text.
  struct FontCase {
    const wchar_t* cls;
    const wchar_t* text;
    const FontSpec* font;
  } cases[] = {
      {L"Static", L"Orvane для вашей команды", &kWelcome},
      {L"Static", L"Устанавливаем Orvane", &kHeading},
      {L"Static", L"Удалить Orvane", &kHeading},
      {L"Static", L"Orvane удален", &kHeading},
      {L"Static", L"ORVANE DESKTOP 1.0.70", &kEyebrow},
      {L"Static", L"ORVANE DESKTOP", &kEyebrow},
      {L"Static", L"Orvane Desktop 1.0.70", &kBody},
      {L"Static", L"ORVANE DESKTO", &kBody},
      {L"Static", L"РАСШИРЕННЫЕ НАСТРОЙКИ", &kEyebrow},
      {L"Static", L"РАСШИРЕННЫЕ НАСТРОЙКИ:", &kBody},
      {L"Static", L"УСТАНОВКА ЗАВЕРШЕНА", &kEyebrow},
      {L"Static", L"Продолжить", &kButton},
      {L"Static", L"Начать установку", &kButton},
      {L"Static", L"Обзор", &kButton},
      {L"Static", L"Удалить", &kButton},
      {L"Static", L"продолжить", &kBody},
      {L"Static", L"Выберите папку установки", &kBody},
      {L"Static", L"", &kBody},
      {L"Button", L"Установить", &kBody},
      {L"Button", L"Orvane для вашей команды", &kBody},
      {L"Button", L"", &kBody},
  };
  std::vector<HWND> controls;
  for (const FontCase& c : cases)
    controls.push_back(make_window(c.cls, c.text, WS_CHILD, 0, 0, 10, 10, page));
  // One tick applies the fonts to every control just created; none of them is visible.
  tick(wz.window);
  for (size_t i = 0; i < controls.size(); ++i) {
    const std::string name = "font of " + narrow(cases[i].cls) + " '" + narrow(cases[i].text) + "'";
    check_font(controls[i], *cases[i].font, g_dpi, name.c_str());
  }
  check_font(nested, kHeading, g_dpi, "font of a Static nested below a page's child");
  check(SendMessageW(edit, WM_GETFONT, 0, 0) == reinterpret_cast<LRESULT>(own_font),
        "an edit field keeps its own font");
  // controls[10] was created with an eyebrow text; after its text changes, the next tick must give
  // it the heading font.
  SetWindowTextW(controls[10], L"Orvane удален");
  tick(wz.window);
  check_font(controls[10], kHeading, g_dpi, "a changed text gets the font of its new text");
  // Destroyed so that their texts do not count in the wizard's later checks.
  for (HWND c : controls) DestroyWindow(c);

  // Colours answered to the colour messages. Texts that mark the wizard as finished live in a
  // window of their own, so that this wizard never counts as finished.
  HWND holder = make_top(L"holder", 0, 0, 50, 50, false);
  // The colour messages are sent to the page with controls that belong to a hidden top-level
  // window, so their texts are never inside the wizard. Each case gives the expected background
  // mode, text colour, and background colour, which the returned solid brush must also have.
  struct ColourCase {
    UINT message;
    const wchar_t* text;
    int mode;
    COLORREF text_colour, background;  // background doubles as the brush colour
  } colour_cases[] = {
      {WM_CTLCOLORSTATIC, L"Закрыть", OPAQUE, 0xFFFFFF, 0xE06917},
      {WM_CTLCOLORSTATIC, L"Начать установку", OPAQUE, 0xFFFFFF, 0xE06917},
      {WM_CTLCOLORSTATIC, L"Открыть Orvane", OPAQUE, 0xFFFFFF, 0xE06917},
      {WM_CTLCOLORSTATIC, L"Удалить", OPAQUE, 0xFFFFFF, 0x202DD9},
      {WM_CTLCOLORSTATIC, L"Удалить Orvane", OPAQUE, 0x3B2312, 0xFCF8F5},
      {WM_CTLCOLORSTATIC, L"Отмена", OPAQUE, 0x826952, 0xF7EEE7},
      {WM_CTLCOLORSTATIC, L"Назад", OPAQUE, 0x826952, 0xF7EEE7},
      {WM_CTLCOLORSTATIC, L"Важно: закройте Orvane перед установкой", OPAQUE, 0x005A9A, 0xDFF5FF},
      {WM_CTLCOLORSTATIC, L"Важно:", OPAQUE, 0x005A9A, 0xDFF5FF},
      {WM_CTLCOLORSTATIC, L"важно: закройте Orvane", OPAQUE, 0x3B2312, 0xFCF8F5},
      {WM_CTLCOLORSTATIC, L"Важно! Закройте Orvane", OPAQUE, 0x3B2312, 0xFCF8F5},
      {WM_CTLCOLORSTATIC, L"Закрыть ", OPAQUE, 0x3B2312, 0xFCF8F5},
      {WM_CTLCOLORSTATIC, L"Папка установки", OPAQUE, 0x3B2312, 0xFCF8F5},
      {WM_CTLCOLORBTN, L"Установить", OPAQUE, 0xFFFFFF, 0xE06917},
      {WM_CTLCOLORBTN, L"Обзор", OPAQUE, 0x826952, 0xF7EEE7},
      {WM_CTLCOLORBTN, L"", OPAQUE, 0x3B2312, 0xFCF8F5},
  };
  // A memory DC takes the colour answers; it is never drawn into.
  HDC dc = CreateCompatibleDC(nullptr);
  HBRUSH first_primary = nullptr;
  for (const ColourCase& c : colour_cases) {
    HWND control = make_static(holder, c.text);
    // Sentinel values are set before each message so that the check sees only what the library
    // wrote to the DC.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, 0x010203);
    SetBkColor(dc, 0x040506);
    HBRUSH brush = reinterpret_cast<HBRUSH>(
        SendMessageW(page, c.message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    LOGBRUSH lb = {};
    const bool solid = brush && GetObjectW(brush, sizeof lb, &lb) == sizeof lb && lb.lbStyle == BS_SOLID;
    const std::string name = std::string(c.message == WM_CTLCOLORBTN ? "button" : "static") +
                             " colours for '" + narrow(c.text) + "'";
    // The brush is read through GetObjectW; a brush that is not solid, or no brush, fails the
    // check and prints 0xFFFFFFFF as its colour.
    check(GetBkMode(dc) == c.mode && GetTextColor(dc) == c.text_colour &&
              GetBkColor(dc) == c.background && solid && lb.lbColor == c.background,
          name.c_str(), "mode %d text %06lx background %06lx brush %06lx", GetBkMode(dc),
          GetTextColor(dc), GetBkColor(dc), solid ? lb.lbColor : 0xFFFFFFFFul);
    // Every answer in the primary colour must return one and the same brush handle, so the library
    // keeps and reuses it.
    if (c.background == 0xE06917) {
      if (!first_primary) first_primary = brush;
      check(brush == first_primary, "the primary brush is created once and shared");
    }
    DestroyWindow(control);
  }
  // An empty Static is answered differently: transparent mode, the stock hollow brush, and the
  // text colour untouched.
  HWND empty = make_static(holder, L"");
  SetBkMode(dc, OPAQUE);
  SetTextColor(dc, 0x010203);
  HBRUSH hollow = reinterpret_cast<HBRUSH>(SendMessageW(
      page, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(empty)));
  // The OPAQUE mode set just before must become TRANSPARENT, and the sentinel text colour must
  // remain.
  check(hollow == GetStockObject(NULL_BRUSH) && GetBkMode(dc) == TRANSPARENT &&
            GetTextColor(dc) == 0x010203,
        "an empty static is answered transparent with the hollow brush");

  // Created only now, so host_page_proc returns this brush for WM_CTLCOLOREDIT; the library may
  // set the DC colours but must return the host's brush.
  g_host_edit_brush = CreateSolidBrush(0x00ABCDEF);
  SetTextColor(dc, 0x010203);
  SetBkColor(dc, 0x040506);
  HWND edit_control = make_window(L"Edit", L"C:\\Orvane", WS_CHILD, 0, 0, 10, 10, host_page);
  HBRUSH edit_brush = reinterpret_cast<HBRUSH>(SendMessageW(host_page, WM_CTLCOLOREDIT,
      reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(edit_control)));
  // The DC colours come from the library and the brush from host_page_proc, which never touches
  // the DC.
  check(edit_brush == g_host_edit_brush && GetTextColor(dc) == 0x3B2312 &&
            GetBkColor(dc) == 0xFFFFFF,
        "edit fields get dark text on white and the page's own brush",
        "text %06lx background %06lx", GetTextColor(dc), GetBkColor(dc));
  DeleteDC(dc);

  // The library's subclass sees WM_NCDESTROY before host_page_proc; the check shows it removed the
  // property before passing the message on.
  DestroyWindow(host_page);
  check(g_page_property_at_ncdestroy == nullptr,
        "a destroyed page's property is gone before its own procedure sees WM_NCDESTROY");
  DestroyWindow(not_page);
  // The first page stays alive: later checks create controls on it and use it as a target without
  // button 3.
  return page;
}

// Checks the installation page behaviour: the first page child with progress bar id 1004 hides
// buttons 1 to 3 while it is visible and, once the bar's position reaches 100 and button 1 is
// enabled, posts BM_CLICK to button 1 on every tick.
void check_installation_page(const Wizard& wz) {
  auto buttons_visible = [&] {
    int n = 0;
    for (int id = 1; id <= 3; ++id) n += IsWindowVisible(wz.buttons[id]) ? 1 : 0;
    return n;
  };
  // Created hidden; it is the page that is looked at, yet must be left alone while hidden.
  HWND page = make_page(wz.window, 380, 240, 370, 180, false);
  HWND bar = make_window(PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 10, 300, 16, page, 1004);
  // The range ends at 200, so position 100 is only half way; the checks below show that the
  // trigger is the position reaching 100, not the range's end.
  SendMessageW(bar, PBM_SETRANGE32, 0, 200);
  SendMessageW(bar, PBM_SETPOS, 100, 0);
  // Moved to the top of the wizard's children so that it comes before later_page in z-order.
  SetWindowPos(page, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // A second installation page further down the z-order is never looked at.
  HWND later_page = make_page(wz.window, 380, 240, 10, 10, true);
  make_window(PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, later_page, 1004);
  // Inserting after page places later_page below it; although visible and carrying a bar, it must
  // not make the buttons hide.
  SetWindowPos(later_page, page, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  // Hidden page, visible later page: nothing is expected to happen, no hiding and no posted click.
  tick(wz.window);
  check(buttons_visible() == 3 && !take_posted(wz.buttons[1], BM_CLICK),
        "a hidden installation page leaves the buttons alone");
  DestroyWindow(later_page);

  ShowWindow(page, SW_SHOWNA);
  // Position 99 hides the buttons but stays below the advance point.
  SendMessageW(bar, PBM_SETPOS, 99, 0);
  tick(wz.window);
  check(buttons_visible() == 0, "buttons 1, 2 and 3 are hidden while installing");
  check(!take_posted(wz.buttons[1], BM_CLICK), "position 99 does not advance");

  SendMessageW(bar, PBM_SETPOS, 100, 0);
  // A disabled button 1 blocks the advance even at position 100.
  EnableWindow(wz.buttons[1], FALSE);
  tick(wz.window);
  check(!take_posted(wz.buttons[1], BM_CLICK), "position 100 with button 1 disabled does not advance");

  EnableWindow(wz.buttons[1], TRUE);
  // The count is reset so the check can tell that the click was only posted: take_posted removes
  // it before any dispatch, so g_clicks[1] must stay 0.
  g_clicks[1] = 0;
  tick(wz.window);
  MSG posted = {};
  const bool was_posted = take_posted(wz.buttons[1], BM_CLICK, &posted);
  check(was_posted && posted.wParam == 0 && posted.lParam == 0 && g_clicks[1] == 0,
        "position 100 with button 1 enabled posts BM_CLICK to it");
  // Each tick at or above the point posts the click again; the library does not remember that it
  // already advanced.
  SendMessageW(bar, PBM_SETPOS, 200, 0);
  tick(wz.window);
  check(take_posted(wz.buttons[1], BM_CLICK), "the click is posted again at the next tick");
  // A button the host shows again is hidden at the next tick, so hiding happens on every tick and
  // not only once.
  ShowWindow(wz.buttons[1], SW_SHOW);
  tick(wz.window);
  check(!IsWindowVisible(wz.buttons[1]), "a button shown again is hidden at the next tick");
  // Drains the remaining posted clicks so that none reaches counting_button_proc later and
  // disturbs a count.
  while (take_posted(wz.buttons[1], BM_CLICK)) {
  }
  DestroyWindow(page);
}

// Expected colours of one style: normal, hover and pressed fills and text colour, all as COLORREF;
// square means right-angled corners instead of rounded ones.
struct Scheme {
  COLORREF normal, hover, pressed, text;
  bool square;
};

// Reads the painted state of a freshly styled control through normal, hover, pressed and left
// states, and checks fill, border, corner shape and text colour in each one.
void check_styled_colours(HWND button, const Scheme& s, const char* label) {
  RECT r;
  GetClientRect(button, &r);
  // The fill is read at x 3 on the middle row, clear of the text and the one-pixel border.
  const int mid = r.bottom / 2;
  auto fill = [&] { return pixel(button, 3, mid); };
  char name[160];

  const COLORREF normal = fill();
  const COLORREF edge = pixel(button, r.right / 2, 0);
  // The corner pixel is the border colour only on a square shape; on a rounded one it must be
  // neither border nor fill, since it lies outside the rounded rectangle.
  const COLORREF corner = pixel(button, 0, 0);
  snprintf(name, sizeof name, "%s: normal fill, border and %s corners", label,
           s.square ? "square" : "rounded");
  // Checking both colours makes a rounded control that fills its corners fail.
  const bool corner_ok = s.square ? corner == border_of(s.normal)
                                  : corner != border_of(s.normal) && corner != s.normal;
  check(normal == s.normal && edge == border_of(s.normal) && corner_ok, name,
        "fill %06lx border %06lx corner %06lx", normal, edge, corner);
  snprintf(name, sizeof name, "%s: text drawn in its colour", label);
  const int text_pixels = count_pixels(button, s.text);
  check(text_pixels > 0, name, "no pixel of %06lx", s.text);

  // After hover the fill and the border must both take the hover colour; the border follows
  // border_of of the new fill.
  hover(button);
  const COLORREF hovered = fill();
  snprintf(name, sizeof name, "%s: hover fill and border", label);
  check(hovered == s.hover && pixel(button, r.right / 2, 0) == border_of(s.hover), name,
        "fill %06lx", hovered);

  // Pressing while hovered must show the pressed fill and capture the mouse, which later lets the
  // release outside the control be seen.
  SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, point(5, 5));
  const COLORREF pressed = fill();
  snprintf(name, sizeof name, "%s: pressed fill wins over hover", label);
  check(pressed == s.pressed, name, "fill %06lx", pressed);
  snprintf(name, sizeof name, "%s: the press captures the mouse", label);
  check(GetCapture() == button, name);

  // WM_MOUSELEAVE must drop both hover and pressed, going back to the normal fill.
  SendMessageW(button, WM_MOUSELEAVE, 0, 0);
  snprintf(name, sizeof name, "%s: leaving drops hover and pressed", label);
  check(fill() == s.normal, name, "fill %06lx", fill());
  // The release ends the capture and leaves the control idle before it is destroyed.
  SendMessageW(button, WM_LBUTTONUP, 0, point(5, 5));
}

// Checks StyleButton: colours and painting of each style, how a press, release or key runs the
// action, restyling, cleanup of the record on destruction, and the actions on other windows.
void check_styled_buttons(const Wizard& wz, HWND page) {
  // Style controls sit on a page of the host's own, which records the commands they send.
  HWND style_page = make_page(wz.window, 380, 50, 370, 380);
  // The style page logs WM_COMMAND through host_page_proc, which is how the checks see
  // notifications sent to the parent.
  SetWindowLongPtrW(style_page, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(host_page_proc));
  // A null control must be refused.
  check(StyleButton(nullptr, 1, 1, nullptr) == FALSE, "StyleButton(null) answers 0");

  // Every style, each on a fresh control so that no earlier painting shows through.
  struct StyleCase {
    int style;
    Scheme scheme;
    const char* label;
  } styles[] = {
      {1, {0xEB6325, 0xD84E1D, 0xAF401E, 0xFFFFFF, false}, "style 1 (primary)"},
      {0, {0xEB6325, 0xD84E1D, 0xAF401E, 0xFFFFFF, false}, "style 0"},
      {-1, {0xEB6325, 0xD84E1D, 0xAF401E, 0xFFFFFF, false}, "style -1"},
      {2, {0xF8F1EB, 0xF2E6DC, 0xE8D9CC, 0x684E33, false}, "style 2 (secondary)"},
      {3, {0x2626DC, 0x1C1CB9, 0x1B1B99, 0xFFFFFF, false}, "style 3 (danger)"},
      {4, {0x2F1909, 0x5A3415, 0x46280F, 0xFFFFFF, true}, "style 4 (minimise)"},
      {5, {0x2F1909, 0x2B2BC4, 0x1E1E96, 0xFFFFFF, true}, "style 5 (close)"},
      {7, {0xEB6325, 0xD84E1D, 0xAF401E, 0xFFFFFF, true}, "style 7"},
  };
  // Places the controls in two columns, 170 px apart, with rows 44 px apart, and gives each an id
  // from 700 up.
  int slot = 0;
  for (const StyleCase& c : styles) {
    // Only WS_VISIBLE is added, so these are plain Statics without SS_NOTIFY.
    HWND b = make_static(style_page, L"Продолжить", 10 + (slot % 2) * 170, 10 + (slot / 2) * 44, 160,
                         36, WS_VISIBLE, 700 + slot);
    ++slot;
    // Action 99 is passed to every style; with it, only style 5 is expected to send a command, and
    // only on the press.
    check(StyleButton(b, c.style, 99, nullptr) == TRUE, "StyleButton answers 1");
    // Cleared so that the count below holds only commands sent during check_styled_colours.
    g_log.clear();
    check_styled_colours(b, c.scheme, c.label);
    const size_t commands =
        count_logged(style_page, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED));
    char name[128];
    snprintf(name, sizeof name, "%s: %s", c.label,
             c.style == 5 ? "the press itself runs the action" : "a press alone runs no action");
    // Style 5 runs its action on the press itself, whereas the other styles wait for a release
    // inside the control.
    check(commands == (c.style == 5 ? 1u : 0u), name, "%zu commands", commands);
    DestroyWindow(b);
  }
  // Lets queued messages of the destroyed controls be handled before the click checks.
  pump(50);

  // Clicks: action 1 with no target presses the root window's button 1.
  HWND next = make_static(page, L"Продолжить", 10, 200, 160, 36, WS_VISIBLE, 801);
  // Action 1 with no target acts on the wizard, the root window, which has button 1.
  StyleButton(next, 1, 1, nullptr);
  // The record handle is kept to show later that restyling reuses it.
  const HANDLE record = GetPropW(next, kActionProperty);
  check(record != nullptr, "a styled control carries its record");
  // Each case is one press at 5,5, then an optional leave, then a release at release_x, with
  // button 1 enabled or not, and the expected number of clicks on button 1.
  struct Click {
    const char* name;
    bool leave_between;
    int release_x;
    bool enabled;
    int clicks;
  } clicks[] = {
      {"press and release inside clicks the wizard's button 1", false, 5, true, 1},
      {"press inside, release outside: no action", false, 200, true, 0},
      {"press inside, release left of the control: no action", false, -3, true, 0},
      {"leaving between press and release: no action", true, 5, true, 0},
      {"button 1 disabled: no action", false, 5, false, 0},
  };
  // After every case the capture must have been released, whatever happened to the action.
  for (const Click& c : clicks) {
    g_clicks[1] = 0;
    EnableWindow(wz.buttons[1], c.enabled);
    // Sent, not posted, so the library sees press and release at once, with no real mouse input
    // involved.
    SendMessageW(next, WM_LBUTTONDOWN, MK_LBUTTON, point(5, 5));
    if (c.leave_between) SendMessageW(next, WM_MOUSELEAVE, 0, 0);
    SendMessageW(next, WM_LBUTTONUP, 0, point(c.release_x, 5));
    check(g_clicks[1] == c.clicks && GetCapture() != next, c.name, "%d clicks", g_clicks[1]);
    // Button 1 is enabled again at once so that a failing case does not affect the next one.
    EnableWindow(wz.buttons[1], TRUE);
  }
  g_clicks[1] = 0;
  // Each of the two key releases counts as one click, so both keys must run the action: 2 in all.
  SendMessageW(next, WM_KEYUP, VK_SPACE, 0);
  SendMessageW(next, WM_KEYUP, VK_RETURN, 0);
  check(g_clicks[1] == 2, "Space and Enter run the action", "%d clicks", g_clicks[1]);

  // WM_SETCURSOR must return 1, meaning handled, after setting the hand cursor.
  check(SendMessageW(next, WM_SETCURSOR, reinterpret_cast<WPARAM>(next), HTCLIENT) == 1 &&
            GetCursor() == LoadCursorW(nullptr, IDC_HAND),
        "the pointer over a styled control is the hand");
  HDC dc = GetDC(next);
  // Returning 1 from WM_ERASEBKGND tells Windows the background is done, so the control's own
  // painting covers it.
  check(SendMessageW(next, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 1,
        "a styled control erases nothing");
  ReleaseDC(next, dc);

  // Styling again changes style, action and target but keeps the record and the pointer state.
  hover(next);
  // Restyling a control must reuse its record, not stack a second one.
  check(StyleButton(next, 3, 2, wz.window) == TRUE && GetPropW(next, kActionProperty) == record,
        "StyleButton again answers 1 and keeps the record");
  // Row 18 is the middle of a 36 px control; hover was set before restyling and must survive it,
  // so the new style's hover fill shows at once.
  check(pixel(next, 3, 18) == 0x1C1CB9, "restyled at once, hover kept", "fill %06lx",
        pixel(next, 3, 18));
  g_clicks[2] = 0;
  // Action 2 with the wizard as target presses the wizard's button 2.
  SendMessageW(next, WM_KEYUP, VK_SPACE, 0);
  check(g_clicks[2] == 1, "action 2 presses the target's button 2");
  StyleButton(next, 1, 3, wz.window);
  g_clicks[3] = 0;
  SendMessageW(next, WM_KEYUP, VK_RETURN, 0);
  check(g_clicks[3] == 1, "action 3 presses the target's button 3");
  // The page has no child with id 3, so action 3 finds nothing to press and the count stays 1.
  StyleButton(next, 1, 3, page);
  SendMessageW(next, WM_KEYUP, VK_RETURN, 0);
  check(g_clicks[3] == 1, "a target without that button: nothing");
  // Ends the hover started above, so the control is idle before it is destroyed.
  SendMessageW(next, WM_MOUSELEAVE, 0, 0);

  // Other keys reach the control's own procedure; the record goes with the control.
  HWND own = make_window(L"OrvaneTestControl", L"Обзор", WS_CHILD | WS_VISIBLE, 180, 200, 100,
                         30, page, 802);
  // A control of the logging class shows which keys the library passes to the previous procedure.
  StyleButton(own, 2, 0, nullptr);
  g_log.clear();
  // Any other key goes to the previous procedure; Space is taken by the library as an action key.
  SendMessageW(own, WM_KEYUP, 'A', 0);
  SendMessageW(own, WM_KEYUP, VK_SPACE, 0);
  check(count_logged(own, WM_KEYUP, 'A') == 1 && count_logged(own, WM_KEYUP, VK_SPACE) == 0,
        "other keys reach the previous procedure, Space does not");
  check(GetPropW(own, kActionProperty) != nullptr, "the record is on the control");
  // The library's subclass sees WM_NCDESTROY before logging_control_proc, which records the
  // property it finds there.
  DestroyWindow(own);
  check(g_destroyed_control == own && g_action_property_at_ncdestroy == nullptr,
        "the record is removed before the control's own WM_NCDESTROY");

  // Action 0 notifies the parent as a push button would.
  HWND notify = make_static(style_page, L"Назад", 10, 300, 100, 30, WS_VISIBLE, 803);
  // Action 0 with no target: the press is to reach the parent as a normal button notification.
  StyleButton(notify, 2, 0, nullptr);
  g_log.clear();
  SendMessageW(notify, WM_KEYUP, VK_SPACE, 0);
  bool notified = false;
  // The notification must carry the control's id, BN_CLICKED and the control's handle, exactly as
  // a push button sends it.
  for (const Logged& m : g_log)
    notified = notified || (m.window == style_page && m.message == WM_COMMAND &&
                            m.wparam == MAKEWPARAM(803, BN_CLICKED) &&
                            m.lparam == reinterpret_cast<LPARAM>(notify));
  check(notified, "action 0 sends WM_COMMAND with id, BN_CLICKED and the control to the parent");
  // Destroyed last, after the notification check, since host_page_proc logs into g_log.
  DestroyWindow(style_page);

  // A Button styled by the library still gets the tick's fonts through its previous procedure
  // and keeps its painting.
  HWND button = make_window(L"Button", L"Установить", WS_CHILD | WS_VISIBLE, 10, 250, 160, 36,
                            page, 804);
  // A real Button, whose own procedure repaints on WM_SETFONT; the library's painting must still
  // show after a tick.
  StyleButton(button, 1, 99, nullptr);
  // Row 18 is mid-height for 36 px; 0xEB6325 is the primary normal fill.
  const COLORREF before_tick = pixel(button, 3, 18);
  tick(wz.window);
  check(before_tick == 0xEB6325 && pixel(button, 3, 18) == 0xEB6325,
        "a styled Button keeps its painting across the tick's WM_SETFONT");
  // The tick's font must still reach the Button's own procedure behind the library's subclass.
  check_font(button, kBody, g_dpi, "the tick's font reaches a styled Button's own procedure");
  DestroyWindow(button);

  // Actions on other windows: minimise and the close request.
  HWND target = make_top(L"target", 500, 20, 200, 100);
  HWND minimise = make_static(page, L"—", 300, 10, 40, 30, WS_VISIBLE, 805);
  // Action 4 with a top-level target minimises that target.
  StyleButton(minimise, 4, 4, target);
  SendMessageW(minimise, WM_KEYUP, VK_RETURN, 0);
  check(IsIconic(target), "action 4 minimises its target");
  ShowWindow(target, SW_RESTORE);
  // Action 5 on a target that is not finished posts WM_CLOSE instead of ending the process.
  StyleButton(minimise, 5, 5, target);
  // Any old WM_CLOSE is drained first so the check sees only this one.
  while (take_posted(target, WM_CLOSE)) {
  }
  SendMessageW(minimise, WM_KEYUP, VK_RETURN, 0);
  // take_posted removes the message before host_wizard_proc could log it.
  check(take_posted(target, WM_CLOSE), "action 5 posts WM_CLOSE to a target that is not finished");
  DestroyWindow(minimise);

  // Title-bar controls straight on the wizard reach its commands through action 0.
  HWND to_tray = make_static(wz.window, L"—", 600, 5, 40, 30, WS_VISIBLE, 9001);
  // Id 9001 on the wizard, action 0: the notification goes to the wizard, whose command 9001
  // minimises.
  StyleButton(to_tray, 4, 0, nullptr);
  SendMessageW(to_tray, WM_KEYUP, VK_SPACE, 0);
  check(IsIconic(wz.window), "action 0 on control 9001 minimises the wizard");
  ShowWindow(wz.window, SW_RESTORE);
  HWND close = make_static(wz.window, L"✕", 650, 5, 40, 30, WS_VISIBLE, 9002);
  // Id 9002 on the wizard, action 0: the notification goes to the wizard, whose command 9002 posts
  // WM_CLOSE while not finished.
  StyleButton(close, 5, 0, nullptr);
  while (take_posted(wz.window, WM_CLOSE)) {
  }
  SendMessageW(close, WM_KEYUP, VK_SPACE, 0);
  // The wizard has no finish text and no ConfigureFinish yet, so this close request must not end
  // the process.
  check(take_posted(wz.window, WM_CLOSE), "action 0 on control 9002 makes the close request");
  DestroyWindow(to_tray);
  DestroyWindow(close);
  // The restyled control is no longer needed; the pixel checks below use fresh controls.
  DestroyWindow(next);

  // The whole painting, pixel for pixel: shape, fill, font and text. Each look is also compared
  // with a wrong one, which must differ, so that a comparison that sees nothing cannot pass.
  constexpr UINT kFlags = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  // Twenty copies of a 10-character text make a 200-character label for the cut check.
  std::wstring long_text;
  // The expected drawing uses the first 127 characters, and the wrong one uses all 200.
  for (int i = 0; i < 20; ++i) long_text += L"Orvane 123";
  struct Painting {
    const char* name;
    int style;
    std::wstring text;
    Look right, wrong;
  } paintings[] = {
      {"style 1 paints its text in the button font, rounded", 1, L"Продолжить",
       {0xEB6325, 0xFFFFFF, false, kButton, L"Продолжить", kFlags},
       {0xEB6325, 0xFFFFFF, false, kTitleBarButton, L"Продолжить", kFlags}},
      {"style 7 paints its text in the title-bar font, square", 7, L"Продолжить",
       {0xEB6325, 0xFFFFFF, true, kTitleBarButton, L"Продолжить", kFlags},
       {0xEB6325, 0xFFFFFF, true, kButton, L"Продолжить", kFlags}},
      {"style 2 paints dark blue text on its light fill", 2, L"Назад",
       {0xF8F1EB, 0x684E33, false, kButton, L"Назад", kFlags},
       {0xF8F1EB, 0xFFFFFF, false, kButton, L"Назад", kFlags}},
      {"an ampersand is drawn as itself", 1, L"Файлы & папки",
       {0xEB6325, 0xFFFFFF, false, kButton, L"Файлы & папки", kFlags},
       {0xEB6325, 0xFFFFFF, false, kButton, L"Файлы & папки", kFlags & ~DT_NOPREFIX}},
      {"a 200-character text is drawn cut to its first 127", 1, long_text,
       {0xEB6325, 0xFFFFFF, false, kButton, long_text.substr(0, 127), kFlags},
       {0xEB6325, 0xFFFFFF, false, kButton, long_text, kFlags}},
  };
  // Each painting is compared with its right look, which must match to the pixel, and with a wrong
  // look, which must differ, so a capture that shows nothing cannot pass.
  for (const Painting& p : paintings) {
    HWND b = make_static(page, p.text.c_str(), 10, 250, 160, 36, WS_VISIBLE);
    StyleButton(b, p.style, 99, nullptr);
    // Both comparisons draw over the same captured pixels, so each starts from what the control
    // shows.
    const int unlike_right = pixels_unlike(b, p.right);
    const int unlike_wrong = pixels_unlike(b, p.wrong);
    // For the ampersand case the wrong look drops DT_NOPREFIX, which makes DrawTextW underline the
    // next letter instead of drawing the ampersand.
    check(unlike_right == 0 && unlike_wrong > 0, p.name, "%d pixels differ, %d from the wrong look",
          unlike_right, unlike_wrong);
    DestroyWindow(b);
  }
}

// Before any AttachChrome the fonts do not exist; a styled control still paints its colours.
void check_style_before_attach() {
  // Run before any AttachChrome, so the library has no fonts yet; the control must still show its
  // style colours.
  HWND top = make_top(L"early", 40, 40, 200, 80);
  HWND b = make_static(top, L"Продолжить", 10, 10, 160, 36, WS_VISIBLE);
  // Row 18 is mid-height for 36 px; only the fill colour is checked here, not the text.
  check(StyleButton(b, 1, 99, nullptr) == TRUE && pixel(b, 3, 18) == 0xEB6325,
        "a control styled before AttachChrome paints with the default font");
  DestroyWindow(b);
}

// Windows of another process, whose procedures this process cannot replace: a top-level window
// and a page inside this process's wizard, made by a helper run of this program (or another
// build of it). Answers the helper's process handle.
constexpr wchar_t kForeignTitle[] = L"Orvane foreign window";
// Runs in the helper process. It builds a hidden page whose parent is the main process's wizard
// and a hidden top-level window with one Static. Setting the title last tells start_foreign that
// both exist. It then waits, for at most 60 s, until its top window gets WM_CLOSE.
int run_host_window(HWND wizard) {
  // No WM_PARENTNOTIFY: the wizard's thread is not always pumping when this process ends.
  HWND page = CreateWindowExW(WS_EX_NOPARENTNOTIFY, L"#32770", L"", WS_CHILD, 0, 0, 100, 100,
                              wizard, nullptr, g_instance, nullptr);
  // The page's first child, which check_foreign_styling reaches through GetWindow.
  make_static(page, L"Устанавливаем Orvane");
  HWND top = make_top(L"", 50, 50, 300, 200, false);
  make_static(top, L"Продолжить", 10, 10, 100, 30);
  // The title is the readiness signal: start_foreign waits for a window with this title, so
  // everything it looks for must exist before this call.
  SetWindowTextW(top, kForeignTitle);  // ready
  // Returns 0 either way after 60 s; stop_foreign decides whether the helper took too long.
  const DWORD end = GetTickCount() + 60000;
  while (!count_logged(top, WM_CLOSE, 0) && static_cast<LONG>(GetTickCount() - end) < 0) pump(50);
  return 0;
}

// Handles of the helper process and of its windows: its top-level window and Static, and the page
// it made inside this wizard with that page's first child. Any of them stays null when not found.
struct Foreign {
  PROCESS_INFORMATION process = {};
  HWND top = nullptr, control = nullptr, page = nullptr, page_text = nullptr;
};

// Starts the helper and waits for its windows. Its command line names the host-window scenario and
// the wizard's handle in decimal, which the helper reads back with _wtoi64.
Foreign start_foreign(const Wizard& wz, const wchar_t* helper) {
  Foreign f;
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  // Without a helper path, this same executable is run as helper.
  std::wstring command = L"\"" + std::wstring(helper ? helper : own) + L"\" host-window " +
                         std::to_wstring(reinterpret_cast<UINT_PTR>(wz.window));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  // command.data() gives a writable buffer, since CreateProcessW may modify the command line it
  // gets.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &f.process)) {
    check(false, "the helper process starts", "error %lu", GetLastError());
    return f;
  }
  // A 32-bit helper under qemu needs its time.
  const DWORD end = GetTickCount() + 300000;
  // Waits up to 300 s for the titled window, handling this process's messages meanwhile, since the
  // helper creates a child of this wizard.
  while (!(f.top = FindWindowW(L"OrvaneTestWizard", kForeignTitle)) &&
         static_cast<LONG>(GetTickCount() - end) < 0)
    pump(50);
  check(f.top != nullptr, "the helper's windows appear");
  if (!f.top) return f;
  // The helper's top window has a single child, the Static made there.
  f.control = GetWindow(f.top, GW_CHILD);
  // The wizard's children from this process and from the helper are told apart by owning process
  // id; the last match is kept.
  for (HWND c = GetWindow(wz.window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(c, &pid);
    if (pid == f.process.dwProcessId) f.page = c;
  }
  // The first child of the helper's page is its Static.
  f.page_text = f.page ? GetWindow(f.page, GW_CHILD) : nullptr;
  check(f.page && f.page_text && f.control, "the helper made a page inside this wizard");
  return f;
}

// Asks the helper to end and waits up to 60 s, ending it by force and failing a check if it does
// not.
void stop_foreign(Foreign& f) {
  if (!f.process.hProcess) return;
  // host_wizard_proc in the helper logs WM_CLOSE instead of destroying, and run_host_window's loop
  // ends on that log entry.
  if (f.top) PostMessageW(f.top, WM_CLOSE, 0, 0);
  // Messages keep being handled while waiting: the helper's windows may still talk to ours.
  const DWORD end = GetTickCount() + 60000;
  // Keeps pumping while waiting, since messages the helper sends to the wizard it is parented to
  // must be answered by this thread.
  while (WaitForSingleObject(f.process.hProcess, 0) != WAIT_OBJECT_0) {
    if (static_cast<LONG>(GetTickCount() - end) >= 0) {
      check(false, "the helper process ends when asked");
      // Exit code 1 for the forced end; the handles are closed either way.
      TerminateProcess(f.process.hProcess, 1);
      break;
    }
    pump(50);
  }
  CloseHandle(f.process.hProcess);
  CloseHandle(f.process.hThread);
}

// Before any successful AttachChrome: a wizard whose procedure cannot be replaced.
void check_foreign_attach(const Foreign& f) {
  // Runs only if the helper's windows appeared, and before any successful AttachChrome in this
  // process.
  if (!f.top) return;
  const WNDPROC before = window_proc(f.top);
  // AttachChrome cannot subclass a window of another process, so it must answer 0.
  check(AttachChrome(f.top) == FALSE,
        "AttachChrome on a window whose procedure cannot be replaced answers 0");
  // The window must have been resized and centred all the same: the call moves it before it tries
  // the subclass.
  check_geometry(f.top, 96, "that window keeps its new size and position");
  check(window_proc(f.top) == before, "that window keeps its procedure");
}

// After AttachChrome: a page and a control whose procedures cannot be replaced.
void check_foreign_styling(const Wizard& wz, const Foreign& f) {
  // Runs after AttachChrome on the wizard, so the ticks below look at the helper's page.
  if (!f.page_text) return;
  // (Its controls are sent their fonts all the same, but Wine does not carry WM_SETFONT to
  // another process, so that cannot be seen from here.)
  const WNDPROC page_proc = window_proc(f.page);
  // Two ticks, so that a failed attempt on the first is not followed by a different result on the
  // second.
  tick(wz.window);
  tick(wz.window);
  check(!GetPropW(f.page, kPageProperty) && window_proc(f.page) == page_proc,
        "a page whose procedure cannot be replaced gets no property, also at the next tick");
  const WNDPROC control_proc = window_proc(f.control);
  // Answers 0, sets no record and leaves the procedure as it was.
  check(StyleButton(f.control, 1, 1, nullptr) == FALSE && !GetPropW(f.control, kActionProperty) &&
            window_proc(f.control) == control_proc,
        "StyleButton on a control whose procedure cannot be replaced answers 0 and leaves it be");
}

// Runs the main scenario in a fixed order. The style check and the foreign attach check come
// before any successful AttachChrome. The helper is stopped before the message checks, and the
// page checks return the page the button checks build on. With finish set, a clean run ends
// through the finish step, which must end the process.
int run_main(bool finish, const wchar_t* launch_path, const wchar_t* helper) {
  // Must come first: it needs the library before any AttachChrome.
  check_style_before_attach();
  Wizard wz = make_wizard();
  pump(100);
  // Started before check_attach, so that check_foreign_attach sees a library that has not attached
  // yet.
  Foreign foreign = start_foreign(wz, helper);
  check_foreign_attach(foreign);
  check_attach(wz);
  check_foreign_styling(wz, foreign);
  // The helper is stopped before the wizard message checks, so nothing from it lands in g_log.
  stop_foreign(foreign);
  check_wizard_messages(wz);
  HWND page = check_pages(wz);
  check_installation_page(wz);
  check_styled_buttons(wz, page);
  pump(100);
  // Without --finish the run ends here: 0 when every check passed.
  if (!finish) return g_failures == 0 ? 0 : 1;
  // The finish step ends the process with its own code, so any failure so far must be reported
  // first with 1.
  if (g_failures) return 1;

  // The end of the run is the finish step: the checked box and a launch path cut to 259 units.
  HWND box = make_window(L"Button", L"Открыть Orvane", WS_CHILD | BS_AUTOCHECKBOX, 0, 0, 10, 10,
                         wz.window);
  // Not visible and never on a page: the checked state alone is set for the finish step.
  SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
  check(ConfigureFinish(box, launch_path) == TRUE, "ConfigureFinish answers 1");
  printf("finishing\n");
  fflush(stdout);
  // wParam 9002 with a zero high word equals MAKEWPARAM(9002, 0). After ConfigureFinish this is
  // the finish step, which must end the process.
  SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  // Reached only if the process did not end; exit code 3 marks that case.
  check(false, "the finish step ends the process");
  return 3;
}

// ---------------------------------------------------------------------------------------------
// Other scenarios, one process each

int run_dpi(UINT expected) {
  // Checks sizes and fonts at the DPI the process runs at; the expected DPI comes from the command
  // line.
  Wizard wz = make_wizard();
  // GetDpiForWindow gives the DPI the system-aware process gets.
  const UINT dpi = GetDpiForWindow(wz.window);
  check(dpi == expected, "the prefix's DPI reaches the wizard", "got %u, want %u", dpi, expected);
  AttachChrome(wz.window);
  char name[96];
  snprintf(name, sizeof name, "wizard size at %u DPI, centred", dpi);
  check_geometry(wz.window, dpi, name);
  HWND page = make_page(wz.window, 0, 0, 200, 200);
  HWND heading = make_static(page, L"Устанавливаем Orvane");
  HWND body = make_static(page, L"Текст");
  tick(wz.window);
  check_font(heading, kHeading, dpi, "heading font at this DPI");
  check_font(body, kBody, dpi, "body font at this DPI");
  // Heading heights for four DPIs, from -MulDiv(22, dpi, 72): 96 gives -29, 120 gives 2640 / 72 =
  // 36.67 rounded to -37, 144 gives -44, 192 gives 4224 / 72 = 58.67 rounded to -59.
  const LONG table[][2] = {{96, -29}, {120, -37}, {144, -44}, {192, -59}};
  for (const auto& row : table) {
    // Only the row for the current DPI is checked; at other DPIs only the formula in check_font
    // applies.
    if (static_cast<UINT>(row[0]) != dpi) continue;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(heading, WM_GETFONT, 0, 0));
    LOGFONTW lf = {};
    GetObjectW(font, sizeof lf, &lf);
    check(lf.lfHeight == row[1], "heading height matches the table", "%ld", lf.lfHeight);
  }
  const RECT r = window_rect(wz.window);
  // Wizard sizes from MulDiv(760, dpi, 96) by MulDiv(480, dpi, 96); 192 DPI doubles both to
  // 1520x960.
  const LONG sizes[][3] = {{96, 760, 480}, {120, 950, 600}, {144, 1140, 720}, {192, 1520, 960}};
  for (const auto& row : sizes) {
    if (static_cast<UINT>(row[0]) != dpi) continue;
    check(r.right - r.left == row[1] && r.bottom - r.top == row[2], "size matches the table");
  }
  return g_failures == 0 ? 0 : 1;
}

// Checks centring in a work area narrower than the wizard, then puts the original work area back.
int run_workarea() {
  RECT original = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &original, 0);
  // 755 px wide, 5 px less than the 760 px wizard at 96 DPI.
  RECT narrow_area = {0, 0, 755, 600};
  SystemParametersInfoW(SPI_SETWORKAREA, 0, &narrow_area, 0);
  RECT now = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &now, 0);
  check(EqualRect(&now, &narrow_area), "the work area can be narrowed");
  Wizard wz = make_wizard();
  AttachChrome(wz.window);
  const RECT r = window_rect(wz.window);
  // x = 0 + (755 - 760) / 2 = -5 / 2, which rounds toward zero to -2; y = (600 - 480) / 2 = 60.
  check(r.left == -2 && r.top == 60, "a work area 755 px wide puts the wizard at x = -2",
        "got %ld,%ld", r.left, r.top);
  // Restored even when a check failed, since the work area is a system-wide setting.
  SystemParametersInfoW(SPI_SETWORKAREA, 0, &original, 0);
  return g_failures == 0 ? 0 : 1;
}

// Each of these ends in the finish step; the harness checks the exit code and whether the
// launch path was started.
int run_finish(const wchar_t* scenario, const wchar_t* launch_path) {
  // Builds a wizard with one subclassed page and a checked tri-state box on it, then reaches the
  // finish step in the named way. Every branch is expected to end the process, so returning at all
  // is a failure.
  Wizard wz = make_wizard();
  AttachChrome(wz.window);
  HWND page = make_page(wz.window, 10, 50, 360, 380);
  // The tick subclasses the page before the box exists.
  tick(wz.window);
  HWND box = make_window(L"Button", L"Открыть Orvane", WS_CHILD | WS_VISIBLE | BS_AUTO3STATE,
                         10, 10, 200, 20, page);
  // Tri-state style, so the indeterminate branch can set BST_INDETERMINATE.
  SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
  const std::wstring s = scenario;

  // The plain finish path: ConfigureFinish on a checked box, then command 9002.
  if (s == L"finish-checked") {
    ConfigureFinish(box, launch_path);
    SendMessageW(wz.window, WM_COMMAND, MAKEWPARAM(9002, 0), 0);
  } else if (s == L"finish-unchecked") {
    SendMessageW(box, BM_SETCHECK, BST_UNCHECKED, 0);
    ConfigureFinish(box, launch_path);
    // Same as finish-checked but with the box unchecked.
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-indeterminate") {
    SendMessageW(box, BM_SETCHECK, BST_INDETERMINATE, 0);
    ConfigureFinish(box, launch_path);
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-destroyed") {
    ConfigureFinish(box, launch_path);
    // The box is gone before 9002 arrives, so the finish step cannot read its state.
    DestroyWindow(box);
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-null") {
    // ConfigureFinish accepts null for both the box and the launch path and still answers 1.
    check(ConfigureFinish(nullptr, nullptr) == TRUE, "ConfigureFinish(null, null) answers 1");
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-second-null") {
    ConfigureFinish(box, launch_path);
    // The second call clears the launch path while the box stays configured.
    check(ConfigureFinish(box, nullptr) == TRUE, "a second ConfigureFinish answers 1");
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-text") {
    // No ConfigureFinish: a finish text anywhere in the wizard makes 9002 the finish step. The
    // same Static also gets the button font.
    HWND inner = make_window(L"OrvaneTestControl", L"", WS_CHILD, 0, 0, 10, 10, page);
    HWND done = make_static(inner, L"Готово");
    HWND close_text = make_static(page, L"Закрыть");
    tick(wz.window);
    check_font(close_text, kButton, g_dpi, "a Static 'Закрыть' gets the button font");
    check_font(done, kBody, g_dpi, "a Static 'Готово' gets the body font");
    // Only the Static inside the non-page container remains when 9002 arrives.
    DestroyWindow(close_text);
    SendMessageW(wz.window, WM_COMMAND, 9002, 0);
  } else if (s == L"finish-action5") {
    // The close request of a styled control on a wizard that shows "Закрыть".
    make_static(page, L"Закрыть", 10, 40, 100, 30, WS_VISIBLE);
    HWND x = make_static(page, L"✕", 200, 40, 40, 30, WS_VISIBLE);
    StyleButton(x, 5, 5, wz.window);
    // Style 5 runs its action on the press, so no release is sent.
    SendMessageW(x, WM_LBUTTONDOWN, MK_LBUTTON, point(3, 3));
  } else if (s == L"finish-action6") {
    ConfigureFinish(box, launch_path);
    HWND done = make_static(page, L"Завершить", 10, 40, 120, 30, WS_VISIBLE);
    StyleButton(done, 1, 6, nullptr);
    // Action 6 runs on the release inside the control, after ConfigureFinish has set the box.
    SendMessageW(done, WM_LBUTTONDOWN, MK_LBUTTON, point(3, 3));
    SendMessageW(done, WM_LBUTTONUP, 0, point(3, 3));
  } else {
    printf("unknown scenario %s\n", narrow(scenario).c_str());
    return 2;
  }
  // Reached only when the branch did not end the process; exit code 3 marks that case.
  check(false, "the finish step ends the process");
  return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // stdout is unbuffered as well as flushed in check, so no output is lost if the process ends
  // without running exit handlers.
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    printf("usage: chrome_tests <dll> <scenario> [arguments]\n");
    return 2;
  }
  g_instance = GetModuleHandleW(nullptr);
  // Must run before any window is created; the DPI checks then see the system DPI.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
  register_classes();
  // The helper branch comes before load_library: there argv[1] is "host-window", not a library
  // path.
  if (std::wstring(argv[1]) == L"host-window")
    return run_host_window(reinterpret_cast<HWND>(static_cast<UINT_PTR>(_wtoi64(argv[2]))));
  // Every other scenario needs all three exports; a failed load ends with 1.
  if (!load_library(argv[1])) return 1;
  HDC screen = GetDC(nullptr);
  // Font and painting checks use this DPI through g_dpi.
  g_dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
  ReleaseDC(nullptr, screen);

  const std::wstring scenario = argv[2];
  if (scenario == L"main") {
    const wchar_t* launch_path = nullptr;
    const wchar_t* helper = nullptr;
    // Options are read in pairs from argv[3]; a trailing argument without a value is ignored, and
    // unknown options are skipped.
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::wstring(argv[i]) == L"--finish") launch_path = argv[i + 1];
      if (std::wstring(argv[i]) == L"--helper") helper = argv[i + 1];
    }
    return run_main(launch_path != nullptr, launch_path, helper);
  }
  // Without an expected DPI argument the dpi scenario falls through to the unknown-scenario
  // message.
  if (scenario == L"dpi" && argc >= 4) return run_dpi(static_cast<UINT>(_wtoi(argv[3])));
  if (scenario == L"workarea") return run_workarea();
  // rfind with position 0 is a prefix test; run_finish checks the full name and answers 2 for an
  // unknown one.
  if (scenario.rfind(L"finish-", 0) == 0) return run_finish(argv[2], argc >= 4 ? argv[3] : nullptr);
  printf("unknown scenario\n");
  return 2;
}
