// Watches a running installer's wizard from another process and reports what it sees, one line
// per event, to a file that the test harness reads while the installer runs.
// Usage: observer.exe <events file> <wizard title> <seconds to watch> [grace ms]
// The grace is how long after the installation page appears its first restyle tick may take.
// Events:
//   workarea L T R B | wizard X Y W H | welcome-button X Y W H | install-shot |
//   install polls=N visible-buttons=M (polls while the bar is not yet full) |
//   finish-button X Y W H checked=C visible=IDS box=X,Y,W,H (the launch box) |
//   wizard-gone | timeout
// Rectangles are in screen coordinates; the wizard and the two buttons are reported again
// whenever they move.
#include <windows.h>

#include <commctrl.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

FILE* g_out;

void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(g_out, format, args);
  va_end(args);
  fputc('\n', g_out);
  fflush(g_out);
}

struct Search {
  const wchar_t* text;
  HWND found;
};

BOOL CALLBACK find_visible_text(HWND control, LPARAM lparam) {
  auto* search = reinterpret_cast<Search*>(lparam);
  wchar_t text[128] = L"";
  GetWindowTextW(control, text, 128);
  if (lstrcmpW(text, search->text) == 0 && IsWindowVisible(control)) {
    search->found = control;
    return FALSE;
  }
  return TRUE;
}

HWND find_text(HWND wizard, const wchar_t* text) {
  Search search = {text, nullptr};
  EnumChildWindows(wizard, find_visible_text, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND visible_install_page(HWND wizard) {
  for (HWND c = GetWindow(wizard, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (GetDlgItem(c, 1004) && IsWindowVisible(c)) return c;
  }
  return nullptr;
}

void report_rect(const char* what, HWND w, const char* extra = "") {
  RECT r = {};
  GetWindowRect(w, &r);
  report("%s %ld %ld %ld %ld%s", what, r.left, r.top, r.right - r.left, r.bottom - r.top, extra);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  g_out = _wfopen(argv[1], L"w");
  if (!g_out) return 2;
  const wchar_t* title = argv[2];
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(_wtoi(argv[3])) * 1000;
  const DWORD grace = argc >= 5 ? static_cast<DWORD>(_wtoi(argv[4])) : 300;

  RECT work = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  report("workarea %ld %ld %ld %ld", work.left, work.top, work.right, work.bottom);

  HWND wizard = nullptr;
  RECT last = {};
  RECT welcome_last = {}, finish_last = {};
  bool shot_asked = false;
  DWORD install_since = 0;
  int install_polls = 0, install_violations = 0;
  while (static_cast<LONG>(GetTickCount() - deadline) < 0) {
    if (!wizard) {
      wizard = FindWindowW(L"#32770", title);
    } else if (!IsWindow(wizard)) {
      report("wizard-gone");
      return 0;
    } else {
      RECT r = {};
      GetWindowRect(wizard, &r);
      if (!EqualRect(&r, &last)) {
        last = r;
        report_rect("wizard", wizard);
      }
      if (HWND b = find_text(wizard, L"Начать установку")) {
        GetWindowRect(b, &r);
        if (!EqualRect(&r, &welcome_last)) {
          welcome_last = r;
          report_rect("welcome-button", b);
        }
      }
      if (HWND page = visible_install_page(wizard)) {
        const DWORD now = GetTickCount();
        if (!install_since) install_since = now;
        // The first restyle tick comes within 100 ms of the page appearing (given a grace for
        // slow runs). Once the bar is full the host shows its buttons again as it ends the
        // page, until the next tick.
        HWND bar = GetDlgItem(page, 1004);
        const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
        const LRESULT full = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
        if (now - install_since >= grace && position < full) {
          ++install_polls;
          for (int id = 1; id <= 3; ++id) {
            HWND b = GetDlgItem(wizard, id);
            if (b && IsWindowVisible(b)) {
              ++install_violations;
              report("install-visible id=%d at=%lu position=%ld", id, now - install_since,
                     static_cast<long>(position));
            }
          }
          if (!shot_asked && now - install_since >= grace + 300) {
            shot_asked = true;
            report("install-shot");
          }
        }
      } else if (install_since && install_polls >= 0) {
        report("install polls=%d visible-buttons=%d", install_polls, install_violations);
        install_since = 0;
        install_polls = -1000000;
      }
      HWND b = find_text(wizard, L"Завершить");
      HWND box = find_text(wizard, L"Открыть Orvane");
      if (b && box) {
        GetWindowRect(b, &r);
        if (!EqualRect(&r, &finish_last)) {
          finish_last = r;
          std::string visible;
          for (int id = 1; id <= 3; ++id) {
            HWND button = GetDlgItem(wizard, id);
            if (button && IsWindowVisible(button)) visible += std::to_string(id);
          }
          RECT br = {};
          GetWindowRect(box, &br);
          char extra[128];
          snprintf(extra, sizeof extra, " checked=%d visible=%s box=%ld,%ld,%ld,%ld",
                   static_cast<int>(SendMessageW(box, BM_GETCHECK, 0, 0)),
                   visible.empty() ? "none" : visible.c_str(), br.left, br.top,
                   br.right - br.left, br.bottom - br.top);
          report_rect("finish-button", b, extra);
        }
      }
    }
    Sleep(50);
  }
  report("timeout");
  return 1;
}
