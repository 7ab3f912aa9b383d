#pragma once
// Room for the messenger's info panel: widening the main window by the panel's width (kept on its
// monitor) and giving it back its earlier size and position.
//
// The window is reached through PanelWindow so that the arithmetic can run against any window;
// the shell adapts the framework's window to it. Every operation can fail with a readable text.
// Runs on the event-loop thread; the state's lock is held across all window operations.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/poisonable.h"
#include "base/result.h"

namespace tavrix {

inline constexpr const char* kMessengerStateUnavailable = "messenger window state is unavailable";
inline constexpr std::uint32_t kInfoPanelWidth = 320;  // logical pixels
inline constexpr std::int32_t kScreenMargin = 8;       // logical pixels

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct MonitorArea {
  PhysicalPosition position;
  PhysicalSize size;
};

// Physical pixels throughout; positions in virtual-screen coordinates of the whole window, frame
// included; sizes of the content area.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::optional<MonitorArea>> current_monitor() = 0;
  virtual Result<void> set_size(PhysicalSize size) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
};

// The main window's geometry just before it was widened.
struct SavedWindowGeometry {
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
  std::int32_t outer_x = 0;
  std::int32_t outer_y = 0;
  bool operator==(const SavedWindowGeometry&) const = default;
};

// One per application (a managed state). Empty: the window is not widened. A holder that ends by
// an exception while holding the lock poisons it for the rest of the run: the saved geometry may
// be half-written, so every later lock() answers the "unavailable" text instead.
class MessengerInfoWindowState : public PoisonableLock<std::optional<SavedWindowGeometry>> {
 public:
  MessengerInfoWindowState() : PoisonableLock(kMessengerStateUnavailable) {}
};

// The panel width and the screen margin in physical pixels for a scale factor (rounded, halves
// away from zero; at least 1; a factor that is not a number counts as 1).
std::uint32_t scaled_panel_width(double scale);
std::int32_t scaled_margin(double scale);

// Where a widened window goes: its new content width and left edge, for the size and position
// read before and the scale; the width is limited to the monitor less twice the margin and the
// window is kept between the margins.
struct WidenedGeometry {
  std::uint32_t width = 0;
  std::int32_t x = 0;
};
WidenedGeometry widened_geometry(PhysicalSize size, PhysicalPosition position, double scale,
                                 const std::optional<MonitorArea>& monitor);

// The command's body for the calling window. Answers false for every window but `main`.
Result<bool> set_messenger_info_expanded_on(std::string_view window_label, PanelWindow& window,
                                            MessengerInfoWindowState& state, bool expanded);

}  // namespace tavrix
