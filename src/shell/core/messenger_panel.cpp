/*
 * Computes the widened main-window geometry with saturating integer arithmetic, then applies or
 * undoes it through PanelWindow while holding the state's lock. Expanding reads the window's
 * state, computes the target with widened_geometry and sets size, then position, and only after
 * that records the pre-widening geometry. Collapsing takes the saved geometry out first, then
 * restores it unless the window is maximised or fullscreen. A present saved value is what marks
 * the window as widened, so expand and collapse only act when they alternate.
 */
#include "shell/core/messenger_panel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tavrix {

namespace {

using u32 = std::uint32_t;
using i32 = std::int32_t;
constexpr i32 kI32Max = std::numeric_limits<i32>::max();
constexpr i32 kI32Min = std::numeric_limits<i32>::min();
constexpr u32 kU32Max = std::numeric_limits<u32>::max();

// Unsigned sums stop at the maximum and differences at zero. Signed results are computed in 64
// bits and clamped, so monitor and window values never wrap; for example, sub_u32(10, 16) is 0.
u32 add_u32(u32 a, u32 b) { return a > kU32Max - b ? kU32Max : a + b; }
u32 sub_u32(u32 a, u32 b) { return a < b ? 0 : a - b; }
i32 clamp_i64(std::int64_t v) { return static_cast<i32>(std::clamp<std::int64_t>(v, kI32Min, kI32Max)); }
i32 add_i32(i32 a, i32 b) { return clamp_i64(std::int64_t{a} + b); }
i32 sub_i32(i32 a, i32 b) { return clamp_i64(std::int64_t{a} - b); }
i32 to_i32(u32 v) { return static_cast<i32>(std::min<u32>(v, kI32Max)); }

// Rounded half away from zero (std::round), then held within [1, max].
double scaled_clamped(double scale, double logical, double max) {
  if (std::isnan(scale)) return 1;
  const double v = std::round(scale * logical);
  // Zero and negative products fall to 1.
  if (!(v >= 1)) return 1;
  return std::min(v, max);
}

}  // namespace

// At scale 1.5 the panel is round(480) = 480 px and the margin round(12) = 12 px; at 1.25 the
// margin is 10.
u32 scaled_panel_width(double scale) { return static_cast<u32>(scaled_clamped(scale, kInfoPanelWidth, kU32Max)); }
i32 scaled_margin(double scale) { return static_cast<i32>(scaled_clamped(scale, kScreenMargin, kI32Max)); }

WidenedGeometry widened_geometry(PhysicalSize size, PhysicalPosition position, double scale,
                                 const std::optional<MonitorArea>& monitor) {
  const u32 panel = scaled_panel_width(scale);
  const i32 margin = scaled_margin(scale);
  WidenedGeometry out{add_u32(size.width, panel), position.x};
  // Without a monitor the window only grows by the panel and keeps its x.
  if (!monitor) return out;
  // Worked example: a 1920-wide monitor at x=0, margin 8, and a 1700-wide window at x=200. The
  // width 2020 is capped at 1904. The right limit is 1912, and 200+1904 passes it, so x becomes 8,
  // which also meets the left margin.
  const i32 both_margins = std::max(add_i32(margin, margin), 0);
  const u32 limit = sub_u32(monitor->size.width, static_cast<u32>(both_margins));
  out.width = std::min(out.width, limit);
  const i32 right = sub_i32(add_i32(monitor->position.x, to_i32(monitor->size.width)), margin);
  const i32 left = add_i32(monitor->position.x, margin);
  const i32 nw = to_i32(out.width);
  if (add_i32(position.x, nw) > right) out.x = sub_i32(right, nw);
  // The left margin is applied after the right-edge shift, so the left margin wins when both
  // cannot hold.
  out.x = std::max(out.x, left);
  return out;
}

Result<bool> set_messenger_info_expanded_on(std::string_view window_label, PanelWindow& window,
                                            MessengerInfoWindowState& state, bool expanded) {
  // Other windows get false without the lock being taken.
  if (window_label != "main") return false;
  auto guard = state.lock();
  // A poisoned lock answers with its error text.
  if (!guard) return make_error(guard.error());
  auto& saved = guard->value();

  if (!expanded) {
    // The saved geometry is cleared before any window call. A failed or skipped restore still
    // leaves the state not widened, and a second collapse answers false.
    const std::optional<SavedWindowGeometry> before = std::exchange(saved, std::nullopt);
    if (!before) return false;
    auto maximized = window.is_maximized();
    if (!maximized) return make_error(maximized.error());
    // A maximised or fullscreen window keeps its placement, yet the saved geometry stays dropped
    // and the answer is true.
    if (*maximized) return true;
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return make_error(fullscreen.error());
    if (*fullscreen) return true;
    if (auto r = window.set_size({before->inner_width, before->inner_height}); !r) return make_error(r.error());
    if (auto r = window.set_position({before->outer_x, before->outer_y}); !r) return make_error(r.error());
    return true;
  }

  // Already widened: a repeated expand changes nothing.
  if (saved) return false;
  auto maximized = window.is_maximized();
  if (!maximized) return make_error(maximized.error());
  if (*maximized) return false;
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen) return make_error(fullscreen.error());
  if (*fullscreen) return false;
  auto size = window.inner_size();
  if (!size) return make_error(size.error());
  auto position = window.outer_position();
  if (!position) return make_error(position.error());
  auto scale = window.scale_factor();
  if (!scale) return make_error(scale.error());
  auto monitor = window.current_monitor();
  if (!monitor) return make_error(monitor.error());
  const WidenedGeometry target = widened_geometry(*size, *position, *scale, *monitor);
  // If the monitor leaves no gain in width (a 1904-wide window on a 1920 monitor), nothing is
  // changed or saved.
  if (target.width <= size->width) return false;
  if (auto r = window.set_size({target.width, size->height}); !r) return make_error(r.error());
  if (auto r = window.set_position({target.x, position->y}); !r) return make_error(r.error());
  // The geometry is saved only after both set calls succeed. If set_position fails after set_size,
  // nothing is recorded.
  saved = SavedWindowGeometry{size->width, size->height, position->x, position->y};
  return true;
}

}  // namespace tavrix
