// The messenger info panel: the framework's window seen through PanelWindow. Qt measures widgets
// in device-independent pixels; the panel's rules work in physical pixels, so every value is
// scaled by the window's device pixel ratio on the way in and out.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

#include "shell/commands.h"
#include "shell/core/messenger_panel.h"

namespace tavrix {

namespace {

// Every conversion reads devicePixelRatioF from the widget afresh, so after the window moves to a
// screen with another ratio the next call uses the new one.
class QtPanelWindow : public PanelWindow {
 public:
  explicit QtPanelWindow(QWidget& widget) : w_(widget) {}

  Result<bool> is_maximized() override { return w_.isMaximized(); }
  Result<bool> is_fullscreen() override { return w_.isFullScreen(); }
  // Uses width() and height(), the client area without the frame, while outer_position uses
  // frameGeometry, which includes the frame.
  Result<PhysicalSize> inner_size() override {
    return PhysicalSize{to_physical_u(w_.width()), to_physical_u(w_.height())};
  }
  Result<PhysicalPosition> outer_position() override {
    const QPoint p = w_.frameGeometry().topLeft();
    return PhysicalPosition{to_physical_i(p.x()), to_physical_i(p.y())};
  }
  Result<double> scale_factor() override { return ratio(); }
  // Uses the screen's own ratio, not the widget's: a 1920x1080 screen at ratio 1.5 reports
  // 2880x1620. A widget without a screen yields an empty optional, not an error; negative sizes
  // become 0.
  Result<std::optional<MonitorArea>> current_monitor() override {
    QScreen* screen = w_.screen();
    if (!screen) return std::optional<MonitorArea>();
    const QRect g = screen->geometry();
    const double r = screen->devicePixelRatio();
    auto px = [r](int v) { return static_cast<std::int64_t>(std::llround(v * r)); };
    MonitorArea area;
    area.position = {static_cast<std::int32_t>(px(g.x())), static_cast<std::int32_t>(px(g.y()))};
    area.size = {static_cast<std::uint32_t>(std::max<std::int64_t>(px(g.width()), 0)),
                 static_cast<std::uint32_t>(std::max<std::int64_t>(px(g.height()), 0))};
    return std::optional<MonitorArea>(area);
  }
  Result<void> set_size(PhysicalSize size) override {
    w_.resize(to_logical(size.width), to_logical(size.height));
    return ok_result();
  }
  Result<void> set_position(PhysicalPosition position) override {
    // For a top-level widget, move() places the frame's top-left corner.
    w_.move(to_logical(position.x), to_logical(position.y));
    return ok_result();
  }

 private:
  double ratio() const { return w_.devicePixelRatioF(); }
  std::uint32_t to_physical_u(int v) const {
    // Rounded, then clamped to the uint32 range before the cast, so a negative value becomes 0 and
    // the cast cannot overflow.
    return static_cast<std::uint32_t>(std::clamp<double>(std::round(v * ratio()), 0, 4294967295.0));
  }
  std::int32_t to_physical_i(int v) const {
    return static_cast<std::int32_t>(std::clamp<double>(std::round(v * ratio()), -2147483648.0, 2147483647.0));
  }
  // Physical to logical: 1000 physical at ratio 2 gives 500; the result stays within ±16777215.
  int to_logical(double v) const {
    return static_cast<int>(std::clamp<double>(std::round(v / ratio()), -16777215.0, 16777215.0));
  }

  QWidget& w_;
};

}  // namespace

void manage_messenger_info_state(AppBuilder& builder) { builder.manage<MessengerInfoWindowState>(); }

Result<bool> set_messenger_info_expanded(App& app, Window& window, bool expanded) {
  // Only the window labelled main has the panel; any other caller gets false, not an error.
  if (window.label() != "main") return false;
  auto* state = app.state<MessengerInfoWindowState>();
  if (!state) return make_error(kMessengerStateUnavailable);
  QtPanelWindow panel(*window.widget());
  // The adapter lives only for this call and wraps the widget of the window passed in.
  return set_messenger_info_expanded_on(window.label(), panel, *state, expanded);
}

}  // namespace tavrix
