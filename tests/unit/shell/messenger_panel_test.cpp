/*
 * Tests the messenger info panel's sizing: the scaled panel width and margin, the widened_geometry
 * arithmetic against a monitor, and set_messenger_info_expanded_on run against a scripted
 * FakeWindow. The command widens the window and keeps the earlier geometry in a
 * MessengerInfoWindowState, and a later call with false puts that geometry back and clears it.
 * FakeWindow records each operation by name and can fail or throw at one of them. The tests use
 * this to check error texts, to check that a failure saves nothing, and to check what an exception
 * leaves behind.
 */
#include "shell/core/messenger_panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrix {
namespace {

// A window that does what it is told and can be made to fail (or throw) at one operation.
struct FakeWindow : PanelWindow {
  bool maximized = false, fullscreen = false;
  PhysicalSize size{1000, 700};
  PhysicalPosition position{100, 50};
  double scale = 1;
  // Default monitor 1920 wide at the origin: at scale 1, with margin 8, a window can be at most
  // 1904 wide, starting at x 8.
  std::optional<MonitorArea> monitor = MonitorArea{{0, 0}, {1920, 1080}};
  // Name of the one operation that returns an error, or that throws; an empty name matches no
  // step.
  std::string fail_at, throw_at;
  // Each operation is recorded before it can fail or throw, so a test can see that the window was
  // never asked anything.
  std::vector<std::string> calls;

  // Shared body of the getters: the error text is the step name plus " failed", and the failure
  // test matches that text exactly.
  template <class T>
  Result<T> step(const std::string& name, T value) {
    calls.push_back(name);
    if (throw_at == name) throw std::runtime_error(name);
    if (fail_at == name) return make_error(name + " failed");
    return value;
  }
  Result<void> void_step(const std::string& name) {
    calls.push_back(name);
    if (throw_at == name) throw std::runtime_error(name);
    if (fail_at == name) return make_error(name + " failed");
    return ok_result();
  }

  Result<bool> is_maximized() override { return step("is_maximized", maximized); }
  Result<bool> is_fullscreen() override { return step("is_fullscreen", fullscreen); }
  Result<PhysicalSize> inner_size() override { return step("inner_size", size); }
  Result<PhysicalPosition> outer_position() override { return step("outer_position", position); }
  Result<double> scale_factor() override { return step("scale_factor", scale); }
  Result<std::optional<MonitorArea>> current_monitor() override { return step("current_monitor", monitor); }
  // The size changes only when the step succeeds, so a failed set_size leaves the old size in
  // place.
  Result<void> set_size(PhysicalSize s) override {
    auto r = void_step("set_size");
    if (r) size = s;
    return r;
  }
  Result<void> set_position(PhysicalPosition p) override {
    auto r = void_step("set_position");
    if (r) position = p;
    return r;
  }
};

// Requires the command to succeed and returns its answer; an error fails the EXPECT and also gives
// false.
bool expand(FakeWindow& w, MessengerInfoWindowState& state, bool expanded, const char* label = "main") {
  auto r = set_messenger_info_expanded_on(label, w, state, expanded);
  EXPECT_TRUE(r) << r.error();
  return r && *r;
}

// Panel 320 and margin 8 times the scale, rounded and held at 1 or more; at 1.1 these are 352 and
// 8.8 → 9, and 1e12 saturates both types.
TEST(MessengerPanel, ScaledConstants) {
  struct Case { double scale; std::uint32_t panel; std::int32_t margin; };
  const Case cases[] = {
      {1, 320, 8}, {1.25, 400, 10}, {1.5, 480, 12}, {1.1, 352, 9},
      {0.0015625, 1, 1},  // 0.5 rounds away from zero: 1; 0.0125 rounds to 0, held at 1
      {0, 1, 1}, {-2, 1, 1}, {std::nan(""), 1, 1},
      {1e12, 4294967295u, 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled_panel_width(c.scale), c.panel) << c.scale;
    EXPECT_EQ(scaled_margin(c.scale), c.margin) << c.scale;
  }
}

TEST(MessengerPanel, WorkedExamplesOnA1920Monitor) {
  const MonitorArea monitor{{0, 0}, {1920, 1080}};
  // The window grows by the panel width. Past the monitor width minus two margins it is capped and
  // moved to the left margin; a right edge past the right margin moves it left. At scale 1: 1800 +
  // 320 = 2120 > 1920 − 16, so the result is 1904 at x 8.
  struct Case { double scale; std::uint32_t w; std::int32_t x; std::uint32_t width; std::int32_t new_x; };
  const Case cases[] = {
      {1, 1000, 100, 1320, 100},
      {1, 1800, 100, 1904, 8},
      {1, 1904, 100, 1904, 8},   // no room: the command answers false
      {1, 1000, -50, 1320, 8},
      {1.5, 1000, 100, 1480, 100},
      {1.5, 1800, 100, 1896, 12},
      {1.25, 1000, 600, 1400, 510},  // 600 + 1400 > 1910: moved left to 1910 − 1400
      {1.1, 1000, 100, 1352, 100},
      {1.1, 1600, 300, 1902, 9},
  };
  for (const auto& c : cases) {
    const auto g = widened_geometry({c.w, 700}, {c.x, 20}, c.scale, monitor);
    EXPECT_EQ(g.width, c.width) << c.scale << " " << c.w;
    EXPECT_EQ(g.x, c.new_x) << c.scale << " " << c.w;
  }
  // A second monitor to the right keeps the window on it.
  const auto g = widened_geometry({1000, 700}, {2900, 0}, 1, MonitorArea{{1920, 0}, {1280, 1024}});
  // 1000 + 320 exceeds 1280 − 16 = 1264, so the width is 1264 and x is the monitor's left edge
  // 1920 plus 8.
  EXPECT_EQ(g.width, 1264u);
  EXPECT_EQ(g.x, 1928);
  // Without a monitor nothing limits the window.
  const auto free = widened_geometry({4294967000u, 700}, {2147483000, 0}, 1, std::nullopt);
  // 4294967000 + 320 saturates at the largest uint32; x stays where it was.
  EXPECT_EQ(free.width, 4294967295u);
  EXPECT_EQ(free.x, 2147483000);
}

TEST(MessengerPanel, SaturatingEdges) {
  // A monitor narrower than twice the margin leaves no width at all.
  EXPECT_EQ(widened_geometry({10, 10}, {0, 0}, 1, MonitorArea{{0, 0}, {12, 12}}).width, 0u);
  // Huge monitor positions and sizes saturate instead of wrapping.
  const auto g = widened_geometry({100, 10}, {2147483600, 0}, 1,
                                  MonitorArea{{2147483000, 0}, {4294967295u, 100}});
  // 100 + 320 = 420 fits; the monitor's right edge saturates at the largest int32, and the window
  // ends 8 inside it.
  EXPECT_EQ(g.width, 420u);
  EXPECT_EQ(g.x, 2147483647 - 8 - 420);
  const auto low = widened_geometry({100, 10}, {-2147483648, 0}, 1, MonitorArea{{-2147483648, 0}, {1000, 100}});
  EXPECT_EQ(low.x, -2147483648 + 8);
}

TEST(MessengerPanel, WidenAndRestore) {
  FakeWindow w;
  MessengerInfoWindowState state;
  EXPECT_TRUE(expand(w, state, true));
  EXPECT_EQ(w.size.width, 1320u);
  EXPECT_EQ(w.size.height, 700u);
  EXPECT_EQ(w.position.x, 100);
  EXPECT_FALSE(expand(w, state, true));  // already widened
  EXPECT_EQ(w.size.width, 1320u);
  // The user moved and resized the widened window; restoring goes back to before the widening.
  w.size = {1500, 800};
  w.position = {300, 90};
  EXPECT_TRUE(expand(w, state, false));
  EXPECT_EQ(w.size.width, 1000u);
  EXPECT_EQ(w.size.height, 700u);
  EXPECT_EQ(w.position.x, 100);
  EXPECT_EQ(w.position.y, 50);
  EXPECT_FALSE(expand(w, state, false));  // nothing saved any more
}

TEST(MessengerPanel, OnlyMainAndOnlyNormalWindows) {
  FakeWindow w;
  MessengerInfoWindowState state;
  EXPECT_FALSE(expand(w, state, true, "call"));
  // A label other than main is refused before any window operation is asked for.
  EXPECT_TRUE(w.calls.empty());
  w.maximized = true;
  EXPECT_FALSE(expand(w, state, true));
  w.maximized = false;
  w.fullscreen = true;
  EXPECT_FALSE(expand(w, state, true));
  w.fullscreen = false;
  // At scale 1 a window 1904 wide already fills the 1904 limit.
  w.size = {1904, 700};
  EXPECT_FALSE(expand(w, state, true));  // no room to grow
  EXPECT_FALSE(expand(w, state, false));  // and nothing was saved
  w.size = {1000, 700};
  ASSERT_TRUE(expand(w, state, true));
  // Maximised meanwhile: restoring answers true, changes nothing and forgets the geometry.
  w.maximized = true;
  EXPECT_TRUE(expand(w, state, false));
  EXPECT_EQ(w.size.width, 1320u);
  w.maximized = false;
  EXPECT_FALSE(expand(w, state, false));
}

TEST(MessengerPanel, FailuresAreReportedAndNothingIsSaved) {
  const char* steps[] = {"is_maximized", "is_fullscreen", "inner_size", "outer_position",
                         "scale_factor", "current_monitor", "set_size", "set_position"};
  // Each step fails in turn on a fresh window and state, and every one of them stops the widening.
  for (const char* step : steps) {
    FakeWindow w;
    MessengerInfoWindowState state;
    w.fail_at = step;
    auto r = set_messenger_info_expanded_on("main", w, state, true);
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error(), std::string(step) + " failed");
    w.fail_at.clear();
    // A restore answering false shows that the failed attempt saved no geometry.
    EXPECT_FALSE(expand(w, state, false)) << step;  // not widened
  }
  // A failed restore has already forgotten the geometry.
  FakeWindow w;
  MessengerInfoWindowState state;
  ASSERT_TRUE(expand(w, state, true));
  w.fail_at = "set_size";
  auto r = set_messenger_info_expanded_on("main", w, state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_size failed");
  w.fail_at.clear();
  EXPECT_FALSE(expand(w, state, false));
}

TEST(MessengerPanel, AnExceptionPoisonsTheStateForMainOnly) {
  FakeWindow w;
  MessengerInfoWindowState state;
  w.throw_at = "set_size";
  // A throw from set_size escapes the command and leaves the state marked unavailable.
  EXPECT_THROW((void)set_messenger_info_expanded_on("main", w, state, true), std::runtime_error);
  w.throw_at.clear();
  for (bool expanded : {true, false}) {
    auto r = set_messenger_info_expanded_on("main", w, state, expanded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "messenger window state is unavailable");
  }
  // Another label still gets a plain false, not the unavailable-state error.
  EXPECT_FALSE(expand(w, state, true, "call"));
}

}  // namespace
}  // namespace tavrix
