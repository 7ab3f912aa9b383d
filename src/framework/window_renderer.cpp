// A window whose page's process has ended: the page is gone, and the engine shows nothing until
// the window loads a page again.
#include <iostream>
#include <string>

#include <QTimer>
#include <QWebEngineView>

#include "framework/internal.h"
#include "framework/window.h"

namespace tavrix {

namespace {

const char* how_it_ended(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
      return "exited";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "exited with an error";
    case QWebEnginePage::CrashedTerminationStatus:
      return "crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "was killed";
  }
  return "ended";
}

}  // namespace

void Window::renderer_ended(const RendererEnd& end) {
  std::string line = "window " + label_ + ": the process of its page " + how_it_ended(end.status) +
                     " (exit code " + std::to_string(end.exit_code) + ")";
  if (bringing_back_) {
    std::cerr << line + ", again before a page had loaded since it was brought back: left as it is\n"
              << std::flush;
    return;
  }
  std::cerr << line + "; bringing the window back\n" << std::flush;
  bringing_back_ = true;
  // Later, on the event loop: a load started inside the engine's report would re-enter it.
  QTimer::singleShot(0, view_, [this, end] {
    if (renderer_end_)
      renderer_end_(*this, end);
    else
      page_->triggerAction(QWebEnginePage::Reload);
  });
}

}  // namespace tavrix
