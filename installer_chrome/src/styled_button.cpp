// Flat buttons drawn by the library over any of the host's controls, with hover and pressed
// colours and an action run on click, Space or Enter.
#include "chrome.h"

namespace chrome {
namespace {

// One record per styled control, zero-filled from the process heap and hung on the control. In the
// 32-bit library these are seven 32-bit fields; the 64-bit build widens the two handles.
struct ActionState {
  // The procedure replaced at styling time; every message not answered here goes on to it.
  WNDPROC previous_proc;
  HWND target;  // null: the control's root window, looked up at each activation
  // Picks the colour scheme. From kFirstSquareStyle up, it also picks square corners and the
  // title-bar font.
  LONG style;
  // Picks what activate_button_action does.
  LONG action;
  // hover, pressed and leave_tracking are 0 or 1 flags, starting at 0 from HEAP_ZERO_MEMORY.
  LONG hover;
  LONG pressed;
  LONG leave_tracking;
};
#ifndef _WIN64
static_assert(sizeof(ActionState) == 7 * 4, "seven 32-bit fields");
#endif

struct ButtonScheme {
  COLORREF normal;
  COLORREF hover;
  COLORREF pressed;
  COLORREF text;
};

constexpr COLORREF kWhite = 0xFFFFFF;
constexpr ButtonScheme kPrimary = {0xEB6325, 0xD84E1D, 0xAF401E, kWhite};
constexpr ButtonScheme kSecondary = {0xF8F1EB, 0xF2E6DC, 0xE8D9CC, 0x684E33};
constexpr ButtonScheme kDanger = {0x2626DC, 0x1C1CB9, 0x1B1B99, kWhite};
constexpr ButtonScheme kTitleBarMinimise = {0x2F1909, 0x5A3415, 0x46280F, kWhite};
constexpr ButtonScheme kTitleBarClose = {0x2F1909, 0x2B2BC4, 0x1E1E96, kWhite};

constexpr LONG kFirstSquareStyle = 4;
constexpr LONG kCloseStyle = 5;
constexpr int kCornerSize = 8;
constexpr int kTextUnits = 128;

// Style 1, 0 and any unknown value fall back to the primary scheme. A style of 6 or more is
// therefore drawn square but in primary colours.
const ButtonScheme& scheme_of(LONG style) {
  switch (style) {
    case 2: return kSecondary;
    case 3: return kDanger;
    case 4: return kTitleBarMinimise;
    case 5: return kTitleBarClose;
    default: return kPrimary;
  }
}

// Each channel is scaled to 93% and truncated: a channel of 200 becomes 186, and a channel of 0
// stays 0.
COLORREF border_of(COLORREF fill) {
  return RGB(GetRValue(fill) * 93 / 100, GetGValue(fill) * 93 / 100, GetBValue(fill) * 93 / 100);
}

ActionState* state_of(HWND control) {
  return static_cast<ActionState*>(GetPropW(control, kActionStateProperty));
}

void invalidate(HWND control) { InvalidateRect(control, nullptr, FALSE); }

void activate_button_action(HWND control, const ActionState* state) {
  // Taken before acting: the host may destroy the control, and with it the record, while a sent
  // message is handled.
  const LONG action = state->action;
  HWND target = state->target ? state->target : GetAncestor(control, GA_ROOT);
  switch (action) {
    case 1:
    case 2:
    case 3: {
      // The action number serves as the id of the dialog item to click. A disabled or missing item
      // makes the activation do nothing.
      HWND button = GetDlgItem(target, action);
      if (button && IsWindowEnabled(button)) SendMessageW(button, BM_CLICK, 0, 0);
      break;
    }
    case 4:
      ShowWindow(target, SW_MINIMIZE);
      break;
    case 5:
      close_request(target);
      break;
    // finish_installer never returns, so no break is needed before the default.
    case 6:
      finish_installer();
    default:
      // Any other action notifies the parent as a normal button click would, with the control's
      // own id.
      SendMessageW(GetParent(control), WM_COMMAND,
                   MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), BN_CLICKED),
                   reinterpret_cast<LPARAM>(control));
      break;
  }
}

void paint(HWND control, const ActionState* state) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(control, &ps);
  RECT client = {0, 0, 0, 0};
  GetClientRect(control, &client);

  const ButtonScheme& scheme = scheme_of(state->style);
  // Pressed beats hover, which beats the normal colour.
  const COLORREF fill = state->pressed ? scheme.pressed : state->hover ? scheme.hover : scheme.normal;
  const bool square = state->style >= kFirstSquareStyle;

  HBRUSH brush = CreateSolidBrush(fill);
  HPEN pen = CreatePen(PS_SOLID, 1, border_of(fill));
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  const int corner = square ? 0 : kCornerSize;
  // Square styles pass 0 for the corner ellipse, which draws a plain rectangle; other styles round
  // the corners by 8 units.
  RoundRect(dc, client.left, client.top, client.right, client.bottom, corner, corner);
  // The old objects are selected back before deleting, because GDI objects still selected into a
  // DC must not be deleted.
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(brush);
  DeleteObject(pen);

  wchar_t text[kTextUnits];
  text[0] = L'\0';
  GetWindowTextW(control, text, kTextUnits);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, scheme.text);
  // Before the first AttachChrome the fonts do not exist yet: the device context's own font draws.
  HFONT font = square ? g_resources.title_bar_button_font : g_resources.button_font;
  HGDIOBJ old_font = font ? SelectObject(dc, font) : nullptr;
  DrawTextW(dc, text, -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if (old_font) SelectObject(dc, old_font);
  EndPaint(control, &ps);
}

LRESULT CALLBACK styled_button_proc(HWND control, UINT message, WPARAM wparam, LPARAM lparam) {
  ActionState* state = state_of(control);
  // Messages that arrive before the record is hung on the control, or after it has been removed,
  // go to the default procedure.
  if (!state) return DefWindowProcW(control, message, wparam, lparam);
  // Copied now because WM_NCDESTROY frees the record before the message is forwarded.
  const WNDPROC previous = state->previous_proc;

  switch (message) {
    // Reports the background as erased, because paint fills the client rectangle itself.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint(control, state);
      return 0;
    case WM_SETCURSOR:
      SetCursor(LoadCursorW(nullptr, IDC_HAND));
      return 1;
    case WM_MOUSEMOVE:
      // Leave tracking is one-shot and ends with WM_MOUSELEAVE. The flag re-arms it on the first
      // move after each leave rather than on every move.
      if (!state->leave_tracking) {
        TRACKMOUSEEVENT track = {sizeof(TRACKMOUSEEVENT), TME_LEAVE, control, 0};
        TrackMouseEvent(&track);
        state->leave_tracking = 1;
      }
      if (!state->hover) {
        state->hover = 1;
        invalidate(control);
      }
      return 0;
    case WM_MOUSELEAVE:
      state->leave_tracking = 0;
      state->hover = 0;
      // Leaving also drops the pressed look, so a later button-up outside this state does not
      // activate.
      state->pressed = 0;
      invalidate(control);
      return 0;
    case WM_LBUTTONDOWN:
      state->pressed = 1;
      SetCapture(control);
      invalidate(control);
      // The close style acts on press rather than on release.
      if (state->style == kCloseStyle) activate_button_action(control, state);
      return 0;
    case WM_LBUTTONUP: {
      const bool was_pressed = state->pressed != 0;
      state->pressed = 0;
      if (GetCapture() == control) ReleaseCapture();
      RECT client = {0, 0, 0, 0};
      GetClientRect(control, &client);
      invalidate(control);
      // The short casts sign-extend, so while the control holds capture a release to the left of
      // or above it comes out negative: an x of 0xFFF6 is -10, which falls outside the client
      // rectangle.
      const POINT point = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
      if (was_pressed && PtInRect(&client, point)) activate_button_action(control, state);
      return 0;
    }
    case WM_KEYUP:
      // Other keys go on to the previous procedure.
      if (wparam == VK_SPACE || wparam == VK_RETURN) {
        activate_button_action(control, state);
        return 0;
      }
      break;
    case WM_NCDESTROY:
      RemovePropW(control, kActionStateProperty);
      // After this the record is gone; the forward below uses the copy of previous_proc taken
      // earlier.
      HeapFree(GetProcessHeap(), 0, state);
      break;
    default:
      break;
  }
  return CallWindowProcW(previous, control, message, wparam, lparam);
}

}  // namespace
}  // namespace chrome

using namespace chrome;

extern "C" BOOL WINAPI StyleButton(HWND control, int style, int action, HWND target) {
  if (!control) return FALSE;
  // A control already styled only takes the new style, action and target. It is not subclassed a
  // second time, which would make styled_button_proc its own previous procedure.
  if (ActionState* existing = state_of(control)) {
    existing->style = style;
    existing->action = action;
    existing->target = target;
    InvalidateRect(control, nullptr, TRUE);
    return TRUE;
  }
  // Zero-filled so the hover, pressed and tracking flags start clear.
  auto* state = static_cast<ActionState*>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ActionState)));
  if (!state) return FALSE;
  state->target = target;
  state->style = style;
  state->action = action;
  // Until SetPropW below hangs the record, messages reaching the new procedure find no state and
  // go to the default procedure.
  const WNDPROC previous = replace_window_proc(control, styled_button_proc);
  // A null answer means the procedure was not replaced, so the record is freed and nothing is hung
  // on the control.
  if (!previous) {
    HeapFree(GetProcessHeap(), 0, state);
    return FALSE;
  }
  state->previous_proc = previous;
  SetPropW(control, kActionStateProperty, state);
  InvalidateRect(control, nullptr, TRUE);
  return TRUE;
}
