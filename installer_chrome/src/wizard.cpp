// The wizard window: size and place at its DPI, the restyle tick, the drag strip, the two commands
// and the finish step. Also the library's entry point and the two exports that belong here.
#include "chrome.h"

#include <commctrl.h>
#include <shellapi.h>

namespace chrome {
namespace {

// Timer id on the wizard window; WM_NCDESTROY kills it.
constexpr UINT_PTR kRestyleTimer = 2839;
// The restyle runs about ten times a second, which catches pages and controls that the host
// creates or retitles later.
constexpr UINT kRestylePeriodMs = 100;
constexpr int kWizardWidth = 760;
constexpr int kWizardHeight = 480;
// Strip sizes are used in client pixels as they stand.
constexpr int kDragStripHeight = 42;
constexpr int kDragStripRightGap = 96;
constexpr int kMinimiseCommand = 9001;
constexpr int kCloseCommand = 9002;
// A direct child of the wizard that holds a control with this id is taken as the install page, and
// that control's position is read as the progress.
constexpr int kProgressBarId = 1004;
constexpr int kAdvancePosition = 100;
constexpr int kNameUnits = 64;
constexpr int kLaunchPathUnits = 260;

// Module state. Zero when the library is loaded; nothing here is ever reset.
WNDPROC g_previous_wizard_proc;
// Set by ConfigureFinish. finish_installer opens g_launch_path only while this checkbox still
// exists and is checked.
HWND g_finish_checkbox;
LONG g_finish_configured;
wchar_t g_launch_path[kLaunchPathUnits];

// Stops enumeration at the first control with either finishing caption and writes its handle
// through the pointer passed as LPARAM.
BOOL CALLBACK find_finish_text(HWND control, LPARAM found) {
  wchar_t text[kNameUnits];
  text[0] = L'\0';
  GetWindowTextW(control, text, kNameUnits);
  if (lstrcmpW(text, L"Готово") == 0 || lstrcmpW(text, L"Закрыть") == 0) {
    *reinterpret_cast<HWND*>(found) = control;
    return FALSE;
  }
  return TRUE;
}

bool is_wizard_page(HWND child) {
  wchar_t class_name[kNameUnits];
  class_name[0] = L'\0';
  GetClassNameW(child, class_name, kNameUnits);
  // "#32770" is the system dialog class, the class of the wizard's pages.
  return lstrcmpW(class_name, L"#32770") == 0;
}

void restyle_page(HWND page) {
  // The saved procedure doubles as the marker that a page is already subclassed. If replacement
  // fails, no property is set and the next tick tries again.
  if (!GetPropW(page, kPageProcProperty)) {
    const WNDPROC previous = replace_window_proc(page, inner_page_proc);
    if (previous) {
      SetPropW(page, kPageProcProperty, reinterpret_cast<HANDLE>(previous));
      InvalidateRect(page, nullptr, TRUE);
    }
  }
  // Fonts are reapplied to all descendants on every tick, since a control whose text changes may
  // need another font.
  EnumChildWindows(page, apply_font_callback, 0);
}

void restyle_tick(HWND wizard) {
  // Runs first so the fonts exist before apply_font_callback hands them out.
  ensure_chrome_resources(wizard);
  for (HWND child = GetWindow(wizard, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (is_wizard_page(child)) restyle_page(child);
  }

  HWND install_page = nullptr;
  for (HWND child = GetWindow(wizard, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (GetDlgItem(child, kProgressBarId)) {
      install_page = child;
      break;
    }
  }
  if (!install_page || !IsWindowVisible(install_page)) return;

  // Hidden again on every tick while the install page shows, so they stay hidden even if they are
  // shown once more.
  for (int id = 1; id <= 3; ++id) {
    if (HWND button = GetDlgItem(wizard, id)) ShowWindow(button, SW_HIDE);
  }
  const LRESULT position =
      SendMessageW(GetDlgItem(install_page, kProgressBarId), PBM_GETPOS, 0, 0);
  HWND advance = GetDlgItem(wizard, 1);
  if (static_cast<int>(position) >= kAdvancePosition && advance && IsWindowEnabled(advance)) {
    // Posted rather than sent, so the click runs after this tick has returned.
    PostMessageW(advance, BM_CLICK, 0, 0);
  }
}

bool in_drag_strip(HWND wizard, LPARAM lparam) {
  const int x = static_cast<short>(LOWORD(lparam));
  const int y = static_cast<short>(HIWORD(lparam));
  RECT client = {0, 0, 0, 0};
  GetClientRect(wizard, &client);
  // With a client width of 760, the strip covers x from 0 to 663 and y from 0 to 41.
  return y >= 0 && y < kDragStripHeight && x >= 0 && x < client.right - kDragStripRightGap;
}

}  // namespace

bool wizard_is_finished(HWND window) {
  HWND found = nullptr;
  EnumChildWindows(window, find_finish_text, reinterpret_cast<LPARAM>(&found));
  return found != nullptr;
}

void finish_installer() {
  HWND box = g_finish_checkbox;
  if (g_launch_path[0] != L'\0' && box && IsWindow(box) &&
      SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    ShellExecuteW(nullptr, L"open", g_launch_path, nullptr, nullptr, SW_SHOWNORMAL);
  }
  // Exits with 0 whether or not anything was launched.
  ExitProcess(0);
}

void close_request(HWND window) {
  // Once ConfigureFinish has run, or a finishing caption is on screen, a close ends the process.
  // Otherwise the host gets an ordinary WM_CLOSE.
  if (g_finish_configured || wizard_is_finished(window)) finish_installer();
  PostMessageW(window, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK main_window_proc(HWND wizard, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      if (wparam == kRestyleTimer) {
        restyle_tick(wizard);
        return 0;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == kMinimiseCommand) {
        ShowWindow(wizard, SW_MINIMIZE);
        return 0;
      }
      if (LOWORD(wparam) == kCloseCommand) {
        close_request(wizard);
        return 0;
      }
      break;
    case WM_LBUTTONDOWN:
      if (in_drag_strip(wizard, lparam)) {
        // Releasing capture first and then sending a caption click lets the system's own move loop
        // drag the window.
        ReleaseCapture();
        SendMessageW(wizard, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        return 0;
      }
      break;
    case WM_NCDESTROY:
      KillTimer(wizard, kRestyleTimer);
      break;
    default:
      break;
  }
  return CallWindowProcW(g_previous_wizard_proc, wizard, message, wparam, lparam);
}

}  // namespace chrome

using namespace chrome;

extern "C" BOOL WINAPI AttachChrome(HWND wizard) {
  if (!wizard) return FALSE;
  // A second call returns TRUE without resizing or subclassing again.
  if (g_previous_wizard_proc) return TRUE;

  const int dpi = static_cast<int>(GetDpiForWindow(wizard));
  RECT work = {0, 0, 0, 0};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // Scaled from 96 DPI. At 144 DPI the wizard becomes 1140 by 720, and in a 1920-wide work area
  // starting at 0, x is (1920-1140)/2 = 390.
  const int width = MulDiv(kWizardWidth, dpi, 96);
  const int height = MulDiv(kWizardHeight, dpi, 96);
  const int x = work.left + (work.right - work.left - width) / 2;
  const int y = work.top + (work.bottom - work.top - height) / 2;
  SetWindowPos(wizard, nullptr, x, y, width, height, SWP_NOZORDER | SWP_FRAMECHANGED);

  const WNDPROC previous = replace_window_proc(wizard, main_window_proc);
  // The window has already been resized and placed by this point.
  if (!previous) return FALSE;
  g_previous_wizard_proc = previous;
  ensure_chrome_resources(wizard);
  SetTimer(wizard, kRestyleTimer, kRestylePeriodMs, nullptr);
  return TRUE;
}

extern "C" BOOL WINAPI ConfigureFinish(HWND checkbox, const wchar_t* launch_path) {
  g_finish_checkbox = checkbox;
  g_launch_path[0] = L'\0';
  g_finish_configured = 1;
  // lstrcpynW truncates to 259 units and always writes the NUL. A null path leaves the empty path
  // set above, so nothing is launched.
  if (launch_path) lstrcpynW(g_launch_path, launch_path, kLaunchPathUnits);
  return TRUE;
}

// No set-up on load and no clean-up on unload: the drawing resources live as long as the process.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
