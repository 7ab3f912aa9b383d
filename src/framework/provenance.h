#pragma once
// Who pressed what, and which frame started a navigation or a download: the one answer that the
// window's three ways out ask for (a navigation to another program, a navigation of the window to
// another site, a download). Not for use outside src/framework; one per window, on the event loop.
//
// What it is told: every real press on the web view (InputWatch), and who started each request a
// frame of the page makes to load a document (RequestWatch). What it learns from the page: the
// framework's press watch, in a script world of its own in every frame, writes down each real
// press that landed in a document of the top document's origin, with the origins of every
// document around it (location.ancestorOrigins); a press that landed in a document of another
// origin than the top's leaves no note there.
//
// The engine gives user activation per frame (a press activates the frame it landed in and every
// frame around it) and keeps it for about five seconds, so a press counts for the frame it landed
// in and for that long.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QUrl>

namespace tavrix {

class App;
class Window;

// The framework's press watch, for the script world of its own in every frame.
extern const char kPressWatchScript[];

class Provenance {
 public:
  Provenance(App& app, Window& window) : app_(app), window_(window) {}

  // --- what it is told
  // A mouse press or key press from the window system reached the web view (on_page), or its
  // context menu.
  void pressed(bool on_page);
  // A frame (not the top document) asked to load `url` as its document; `initiator` is the
  // origin of the document that started it, as the engine reports it (none for an opaque one).
  void frame_request(const QUrl& url, const QUrl& initiator);

  // --- the questions
  // Where the last press went, for a navigation of the window to another program.
  enum class Press {
    Page,               // the page's own: its document or a frame of its own origin, all the way up
    ForeignFrame,       // no press, or the last one landed in a frame of another site
    ForeignActivation,  // the last one was the page's, but a frame of another site got a press
                        // recently enough that it may still hold the engine's activation
  };
  // Calls `done` later, on the event loop (the page is asked); never when the page has gone.
  void judge_press(std::function<void(Press)> done);

  // Whether a navigation's initiator is of another site than the page: neither the committed
  // document's origin nor one that may call. The engine reports an opaque origin (a sandboxed
  // frame, a data: frame) as no initiator at all, which a page-started navigation never lacks:
  // `page_started` (a link, a form, a script) makes an absent initiator an opaque one, so
  // foreign; without it (the user's Reload, the client's own loads) there is nobody to judge.
  bool foreign_initiator(const QUrl& initiator, bool page_started) const;

  // A press reached the view in the last second and has not been taken for a navigation or a
  // download yet; take_press() takes it.
  bool recent_press() const;
  void take_press() { last_unused_.reset(); }

  struct Download {
    bool user_initiated = false;
    // Whose download it is, as an address to judge by origin: the origin of the frame that
    // started its request when that is foreign, else its own address, whose origin for a
    // blob: or filesystem: address is the one inside it.
    std::string source;
  };
  // The engine asks now about a download of `url`. `navigation` is set when it is the answer of
  // the window's own pending navigation: whether the user started that, and whether a frame of
  // another site did.
  struct Navigation {
    bool user_initiated = false;
    std::optional<std::string> foreign_starter;
  };
  Download download(const QUrl& url, std::optional<Navigation> navigation);

  // The origin a download's bytes belong to: the one inside a blob: or filesystem: address, else
  // the address itself.
  static std::string download_origin(const std::string& url);

 private:
  // How the engine reports who started a frame's document (see foreign_initiator), as an
  // origin's text; "null" for an opaque one.
  std::string initiator_text(const QUrl& initiator) const;
  bool admitted_origin(const std::string& origin) const;

  App& app_;
  Window& window_;
  using Clock = std::chrono::steady_clock;
  // The real presses of the last few seconds, oldest first.
  std::deque<Clock::time_point> presses_;
  // The last press, while it has not been taken.
  std::optional<Clock::time_point> last_unused_;
  bool last_on_page_ = false;
  // Addresses a frame of another site asked to load as its document, and when; bounded, and
  // while it overflows every frame's download is taken as a foreign frame's.
  std::map<std::string, std::pair<Clock::time_point, std::string>> foreign_frame_requests_;
  std::optional<Clock::time_point> frame_requests_overflow_;
};

}  // namespace tavrix
