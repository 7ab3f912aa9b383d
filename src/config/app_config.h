#pragma once
// The application's built-in configuration and the context the framework is built from.
// Everything here is a constant of the program: nothing is read from a file at start.
// Standard C++ only; the framework (src/framework) turns these values into Qt windows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "config/access.h"
#include "config/page_set.h"

namespace tavrix {

// The framework serves the embedded page set from this origin (a custom URL scheme registered
// before the application starts). Pages of this origin are the program's own pages.
inline constexpr const char* kLocalScheme = "orvane";
inline constexpr const char* kLocalHost = "localhost";
inline constexpr const char* kLocalOrigin = "orvane://localhost";
inline constexpr const char* kOfflinePageUrl = "orvane://localhost/offline.html";

inline constexpr const char* kProductName = "Orvane";
inline constexpr const char* kIdentifier = "com.tavrix.desktop";

struct WindowConfig {
  std::string label;
  bool create = true;             // opened by the framework when the event loop is ready
  std::string url;                // a page of the embedded set (no leading "/") or an absolute URL
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
  // Off: the framework installs no drop handling of its own, so dropped files reach the page.
  bool drag_drop_enabled = true;
  // Off: the user cannot zoom the page (Ctrl + wheel; the engine has no zoom keys of its own).
  bool zoom_hotkeys_enabled = false;
  // Chromium switches for the web-view runtime, as one string.
  std::optional<std::string> additional_browser_args;
  // Relative: placed under <local data>/<label>/; absolute: used unchanged.
  std::optional<std::string> data_directory;
  bool incognito = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
};

struct RgbaIcon {
  std::uint32_t width = 0, height = 0;
  const std::uint8_t* rgba = nullptr;  // width * height * 4 bytes, static storage
  std::size_t size = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool with_global_page_api = true;
  // Settings of the updater plugin, as the plugin reads them ("endpoints", "pubkey", "windows").
  nlohmann::json updater;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RgbaIcon default_window_icon;
  AccessTables access;
  PageSet pages;
};

// The browser arguments of window `main` (the audio features rely on them).
inline constexpr const char* kMainBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceSandbox "
    "--autoplay-policy=no-user-gesture-required";
inline constexpr const char* kMainProfileFolder = "webview-audio-v4";

// Builds the whole context. Runs once, on the start-up context thread; throws only when a
// built-in text fails to parse (a build fault).
AppContext build_app_context(PageSet pages);

// Where a window's web-view profile lives: a relative folder goes under <local data>/<label>/,
// an absolute one stays; a folder that climbs out with ".." (or no local data folder) stays as
// configured.
std::string resolve_profile_folder(const std::string& label, const std::string& folder,
                                   const std::optional<std::string>& local_data_dir);

}  // namespace tavrix
