/*
 * Assembles the application context once, from build constants: the product identity, a single
 * "main" window with its size limits and profile folder, updater settings whose endpoint lies
 * under the default server address, the parsed package version, the window icon, the access tables
 * and the given page set. A version that does not parse stops startup with an exception.
 * resolve_profile_folder places a relative profile folder under the local data directory.
 */
#include "config/app_config.h"

#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "build_settings.h"
#include "config/embedded_data.h"

namespace tavrix {

// Returns the folder unchanged when it holds a ".." component, is absolute, or there is no local
// data directory. Otherwise it nests it by label: "profile" with label "main" and directory "/d"
// becomes "/d/main/profile".
std::string resolve_profile_folder(const std::string& label, const std::string& folder,
                                   const std::optional<std::string>& local_data_dir) {
  std::filesystem::path path(folder);
  for (const auto& part : path)
    if (part == "..") return folder;
  if (path.is_absolute() || !local_data_dir) return folder;
  return (std::filesystem::path(*local_data_dir) / label / path).string();
}

AppContext build_app_context(PageSet pages) {
  AppContext ctx;
  ctx.config.product_name = kProductName;
  ctx.config.version = build::kVersion;
  ctx.config.identifier = kIdentifier;

  WindowConfig main;
  main.label = "main";
  main.url = "offline.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 860;
  main.min_width = 980;
  main.min_height = 640;
  main.drag_drop_enabled = false;
  main.zoom_hotkeys_enabled = false;
  main.additional_browser_args = kMainBrowserArgs;
  main.data_directory = kMainProfileFolder;
  ctx.config.windows.push_back(std::move(main));

  std::string endpoint = std::string(build::kDefaultServerBaseUrl) + "/desktop/update/latest.json";
  ctx.config.updater = {
      {"endpoints", {endpoint}},
      {"pubkey", build::kUpdaterPubkey},
      {"windows", {{"installMode", "passive"}}},
      {"active", true},
  };

  // Throws rather than carrying on with an unparsable version.
  auto version = parse_semver(ctx.config.version);
  if (!version) throw std::runtime_error("invalid package version " + ctx.config.version);
  ctx.package.name = kProductName;
  ctx.package.version = *version;

  ctx.default_window_icon = embedded_window_icon();
  ctx.access = build_access_tables();
  ctx.pages = pages;
  return ctx;
}

}  // namespace tavrix
