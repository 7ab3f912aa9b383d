// Shared declarations of the installer chrome library: module state, the drawing resources and the
// operations the wizard, page and button parts call on each other.
//
// The library runs without any C or C++ runtime: no global constructors, no exceptions, no heap but
// the process heap. Everything here is touched only from the thread that owns the wizard window.
#pragma once

#include <windows.h>

namespace chrome {

// Created once, at the wizard's DPI, and kept until the process ends. Whether the set exists is
// judged by `page_brush` alone.
struct ChromeResources {
  HBRUSH page_brush;
  HBRUSH secondary_brush;
  HBRUSH primary_brush;
  HBRUSH delete_brush;
  HBRUSH warning_brush;
  HFONT heading_font;
  HFONT welcome_heading_font;
  HFONT body_font;
  HFONT eyebrow_font;
  HFONT button_font;
  HFONT title_bar_button_font;
};

extern ChromeResources g_resources;

inline constexpr wchar_t kPageProcProperty[] = L"OrvaneOriginalDialogProc";
inline constexpr wchar_t kActionStateProperty[] = L"OrvaneActionState";

// Puts `proc` in front of the window's procedure and answers the one it replaced (null on failure).
// The 32-bit build stores the procedure with SetWindowLongW; the 64-bit test build needs the
// pointer-sized variant.
inline WNDPROC replace_window_proc(HWND window, WNDPROC proc) {
#ifdef _WIN64
  return reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc)));
#else
  return reinterpret_cast<WNDPROC>(
      SetWindowLongW(window, GWL_WNDPROC, reinterpret_cast<LONG>(proc)));
#endif
}

// Text and class tests.
bool window_text_equals(HWND control, const wchar_t* text);
bool window_text_starts_with(HWND control, const wchar_t* beginning);
bool is_primary_text(HWND control);
bool is_secondary_text(HWND control);

// Page colouring and fonts.
void ensure_chrome_resources(HWND window);
LRESULT CALLBACK inner_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
BOOL CALLBACK apply_font_callback(HWND control, LPARAM unused);
void apply_chrome_font(HWND control);

// Wizard window.
LRESULT CALLBACK main_window_proc(HWND wizard, UINT message, WPARAM wparam, LPARAM lparam);
bool wizard_is_finished(HWND window);
void close_request(HWND window);
[[noreturn]] void finish_installer();

}  // namespace chrome
