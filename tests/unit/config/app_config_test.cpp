/*
 * Checks the app context built from the embedded page set: its product identity, version, main
 * window, updater settings and icon. It also checks where a window's profile folder is placed,
 * which paths the page set serves, and that data which is not Brotli does not decode.
 * build_app_context reads the same pages that embedded_page_set returns.
 */
#include <gtest/gtest.h>

#include "config/app_config.h"

namespace tavrix {
namespace {

TEST(AppContext, MainWindowAndIdentity) {
  AppContext ctx = build_app_context(embedded_page_set());
  EXPECT_EQ(ctx.config.product_name, "Orvane");
  EXPECT_EQ(ctx.config.identifier, "com.tavrix.desktop");
  EXPECT_EQ(ctx.package.name, "Orvane");
  EXPECT_EQ(ctx.package.version.to_string(), "1.0.70");
  EXPECT_EQ(ctx.package.version.patch, 70u);
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_TRUE(ctx.package.version.build.empty());
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "offline.html");
  EXPECT_EQ(main.title, "Orvane");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 860);
  EXPECT_EQ(main.min_width, 980);
  EXPECT_EQ(main.min_height, 640);
  EXPECT_FALSE(main.max_width);
  EXPECT_FALSE(main.drag_drop_enabled);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_EQ(main.additional_browser_args.value_or("").size(), 125u);
  EXPECT_EQ(main.data_directory, "webview-audio-v4");
  EXPECT_EQ(ctx.config.updater["windows"]["installMode"], "passive");
  EXPECT_EQ(ctx.config.updater["endpoints"].size(), 1u);
  EXPECT_TRUE(ctx.config.updater["active"].get<bool>());
  EXPECT_EQ(ctx.default_window_icon.width, 256u);
  EXPECT_EQ(ctx.default_window_icon.height, 256u);
  // 256 × 256 pixels at four bytes each gives 262144.
  EXPECT_EQ(ctx.default_window_icon.size, 262144u);
}

TEST(ProfileFolder, RelativeGoesUnderLabelAbsoluteAndUnsafeStay) {
  EXPECT_EQ(resolve_profile_folder("main", "webview-audio-v4", "/home/u/.local/share"),
            "/home/u/.local/share/main/webview-audio-v4");
  // An absolute folder ignores both the label and the base.
  EXPECT_EQ(resolve_profile_folder("main", "/abs/profile", "/home/u/.local/share"), "/abs/profile");
  // A folder that climbs with ".." is returned as written instead of being joined under the base.
  EXPECT_EQ(resolve_profile_folder("main", "../escape", "/home/u/.local/share"), "../escape");
  // With no base folder, the relative name comes back unchanged.
  EXPECT_EQ(resolve_profile_folder("main", "webview-audio-v4", std::nullopt), "webview-audio-v4");
}

TEST(PageSet, ServesTheOfflinePageWithItsFallbacks) {
  PageSet pages = embedded_page_set();
  auto offline = pages.lookup("/offline.html");
  ASSERT_TRUE(offline);
  EXPECT_NE(offline->find("<title>Orvane - нет подключения</title>"), std::string::npos);
  EXPECT_EQ(offline->find("@TAVRIX_DEFAULT_SERVER_URL@"), std::string::npos);
  // serve finds the page from a path without ".html" or without the leading slash, while lookup
  // needs the exact key.
  EXPECT_EQ(pages.serve("/offline"), offline);
  EXPECT_EQ(pages.serve("offline.html"), offline);
  EXPECT_TRUE(pages.serve("/desktop_push.html"));
  // Neither the root nor an index page is served.
  EXPECT_FALSE(pages.serve("/"));
  EXPECT_FALSE(pages.serve("/index.html"));
  EXPECT_FALSE(pages.serve("/nothing"));
  EXPECT_FALSE(pages.lookup("/offline"));
}

TEST(PageSet, RejectsDataThatIsNotBrotli) {
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decode(junk, sizeof junk));
}

}  // namespace
}  // namespace tavrix
