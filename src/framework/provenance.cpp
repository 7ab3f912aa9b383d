#include "framework/provenance.h"

#include <algorithm>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace tavrix {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A press admits one navigation or download within this long.
constexpr auto kPressCounts = std::chrono::milliseconds(1000);
// The engine keeps a frame's activation for 5 s from the moment its renderer handled the press,
// which comes a little after the window saw it.
constexpr auto kEngineActivationLifetime = std::chrono::milliseconds(5500);
// performance.now() is coarsened a little; the press reaches the page after the window saw it.
constexpr double kPressClockSlackMs = 5;
// What the press watch keeps, and what is kept here of the requests frames of other sites make.
constexpr std::size_t kPressesKept = 256;
constexpr std::size_t kFrameRequestsKept = 4096;
constexpr auto kFrameRequestKept = std::chrono::minutes(5);

// How long ago the top document began, in ms, and its notes of the presses that landed in a
// document of its origin, as JSON [ms, [[ms ago, [the document's origin, its parent's, …, the
// top's]], …]], oldest first.
constexpr char kPressNotesQuery[] = R"JS((function () {
  var notes = window.__tavrixPresses || [], now = performance.now();
  return JSON.stringify([now, notes.map(function (n) { return [now - n.at, n.origins]; })]);
})())JS";

struct Note {
  double age_ms = 0;
  bool page = false;  // it landed in a document whose whole chain is the page's own
};

}  // namespace

// Runs in the framework's own script world of every frame: a real press (never one a page
// dispatches, never a key's auto-repeat) is noted in the top document's world, which a frame can
// reach only when it is of the top document's origin, together with the origins of the documents
// around the one it landed in. One press makes one note: a mouse press is one pointerdown (a
// press of another button while one is down makes none, and so counts as a foreign frame's).
const char kPressWatchScript[] = R"JS((function () {
  var note = function (e) {
    if (!e.isTrusted || e.repeat) return;
    try {
      var origins = [location.origin], around = location.ancestorOrigins;
      for (var i = 0; around && i < around.length; i++) origins.push(around[i]);
      var notes = top.__tavrixPresses || (top.__tavrixPresses = []);
      notes.push({ at: top.performance.now(), origins: origins });
      if (notes.length > 256) notes.splice(0, notes.length - 256);
    } catch (err) {}
  };
  ['pointerdown', 'keydown'].forEach(function (type) {
    window.addEventListener(type, note, true);
  });
})();)JS";

void Provenance::pressed(bool on_page) {
  const auto now = Clock::now();
  last_unused_ = now;
  last_on_page_ = on_page;
  // The context menu is no frame's: it activates none.
  if (!on_page) return;
  presses_.push_back(now);
  while (presses_.size() > kPressesKept) presses_.pop_front();
}

bool Provenance::recent_press() const {
  return last_unused_ && Clock::now() - *last_unused_ < kPressCounts;
}

bool Provenance::admitted_origin(const std::string& origin) const {
  return same_origin(origin, window_.committed_url()) || app_.document_admitted(window_, origin);
}

void Provenance::judge_press(std::function<void(Press)> done) {
  if (presses_.empty()) {
    done(Press::ForeignFrame);
    return;
  }
  const QPointer<QWebEnginePage> page = window_.page();
  page->runJavaScript(
      QString::fromLatin1(kPressNotesQuery), QWebEngineScript::ApplicationWorld,
      [this, page, done = std::move(done)](const QVariant& answer) {
        if (!page) return;
        const QJsonArray reply = QJsonDocument::fromJson(answer.toString().toUtf8()).array();
        // A press before the document began activated no frame of it: the engine's activation
        // goes with the documents it was given to.
        const double document_age = reply.at(0).toDouble(0) + kPressClockSlackMs;
        std::vector<Note> notes;
        for (const auto& entry : reply.at(1).toArray()) {
          const QJsonArray pair = entry.toArray();
          const QJsonArray origins = pair.at(1).toArray();
          Note note{pair.at(0).toDouble(-1), !origins.isEmpty()};
          // The top document is what the window shows, whatever it is (what it may do is the
          // access control's); every frame around the press has to be the page's own.
          for (qsizetype i = 0; i + 1 < origins.size(); ++i)
            note.page = note.page && admitted_origin(origins.at(i).toString().toStdString());
          if (note.age_ms >= 0) notes.push_back(note);
        }
        const auto now = Clock::now();
        // A note does not say which press made it (the page may be behind the window): every
        // real press on the page makes one note where it lands, in a document of the top's origin
        // or nowhere that can be read, so from any press on, the page's notes have to be as many
        // as the presses, and none may be of a document inside a frame of another site.
        auto from_press = [&](std::size_t i) {
          const double since = Ms(now - presses_[i]).count() + kPressClockSlackMs;
          std::size_t own = 0, foreign = 0;
          for (const Note& note : notes)
            if (note.age_ms <= since) ++(note.page ? own : foreign);
          return foreign == 0 && own >= presses_.size() - i;
        };
        const std::size_t last = presses_.size() - 1;
        if (!last_on_page_ || Ms(now - presses_[last]).count() >= document_age || !from_press(last)) {
          done(Press::ForeignFrame);
          return;
        }
        for (std::size_t i = 0; i < last; ++i)
          if (now - presses_[i] < kEngineActivationLifetime && Ms(now - presses_[i]).count() < document_age &&
              !from_press(i)) {
            done(Press::ForeignActivation);
            return;
          }
        done(Press::Page);
      });
}

std::string Provenance::initiator_text(const QUrl& initiator) const {
  return initiator.isValid() ? initiator.toString(QUrl::FullyEncoded).toStdString() : std::string("null");
}

bool Provenance::foreign_initiator(const QUrl& initiator, bool page_started) const {
  if (!initiator.isValid()) return page_started;
  return !admitted_origin(initiator_text(initiator));
}

void Provenance::frame_request(const QUrl& url, const QUrl& initiator) {
  // A frame's document loaded without any initiator is one the engine restores (going back or
  // forward): who first started it is unknown, so it is taken as foreign too.
  if (!foreign_initiator(initiator, true)) return;
  const auto now = Clock::now();
  std::erase_if(foreign_frame_requests_,
                [&](const auto& entry) { return now - entry.second.first > kFrameRequestKept; });
  if (foreign_frame_requests_.size() >= kFrameRequestsKept) {
    frame_requests_overflow_ = now;
    return;
  }
  foreign_frame_requests_[url.toString(QUrl::FullyEncoded).toStdString()] = {now, initiator_text(initiator)};
}

std::string Provenance::download_origin(const std::string& url) {
  for (std::string_view inner : {"blob:", "filesystem:"})
    if (url.starts_with(inner)) return url.substr(inner.size());
  return url;
}

Provenance::Download Provenance::download(const QUrl& url, std::optional<Navigation> navigation) {
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  Download answer;
  answer.source = download_origin(address);
  std::optional<std::string> starter = navigation ? navigation->foreign_starter : std::nullopt;
  if (!navigation) {
    const auto now = Clock::now();
    if (auto found = foreign_frame_requests_.find(address);
        found != foreign_frame_requests_.end() && now - found->second.first <= kFrameRequestKept)
      starter = found->second.second;
    else if (frame_requests_overflow_ && now - *frame_requests_overflow_ <= kFrameRequestKept)
      starter = "null";
  }
  // A frame of another site that had it requested is whose it is, whatever its address.
  if (starter) answer.source = *starter;
  if (navigation && navigation->user_initiated && !starter) {
    answer.user_initiated = true;
    return answer;
  }
  // A press on the window counts for the origin the page has, and the page's own frames: a
  // download of any other origin could only be a frame's of another site, which a press on the
  // window does not make the user's.
  if (!recent_press() || !admitted_origin(answer.source)) return answer;
  take_press();
  answer.user_initiated = true;
  return answer;
}

}  // namespace tavrix
