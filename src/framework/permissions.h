#pragma once
// The web-view permission store: per web-view profile, origin → permission kind → state.
//
// Qt WebEngine 6.4 keeps no grants of its own and asks the page's owner at every request
// (QWebEnginePage::featurePermissionRequested). The store is what a grant "in the profile" means
// here: Window::permission_requested consults it first, and only a request the store leaves at
// Default reaches the window's permission handler; what that handler also leaves at Default is
// denied (Qt has no prompt of its own).
//
// Origins are compared as the URL standard does (scheme, host, effective port), so
// "https://Example.com:443/x" and "https://example.com" name the same entry. A text that is not a
// URL names no entry: setting it does nothing, reading it gives Default.
//
// Autoplay is a kind of its own although the engine never asks for it: playback without a user
// gesture comes from the page setting that the window's browser arguments switch on.
//
// Threads: event-loop thread only (the store belongs to a profile, which lives there).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QUrl>
#include <QWebEnginePage>

class QWebEngineProfile;

namespace tavrix {

enum class PermissionKind { Microphone, Camera, Autoplay, Geolocation, Notifications, ScreenCapture, MouseLock };
enum class PermissionState { Default, Allow, Deny };

class PermissionStore {
 public:
  void set(std::string_view origin, PermissionKind kind, PermissionState state);
  PermissionState get(std::string_view origin, PermissionKind kind) const;

  // The store's answer for one engine request: Allow when every kind the feature needs is
  // allowed, Deny when one is denied, Default otherwise.
  PermissionState decide(const QUrl& origin, QWebEnginePage::Feature feature) const;

 private:
  struct Entry {
    std::string origin;  // scheme://host:port, the port always written
    PermissionKind kind;
    PermissionState state;
  };
  std::vector<Entry> entries_;
};

// The kinds an engine request asks for (both for a combined audio and video capture).
std::vector<PermissionKind> permission_kinds(QWebEnginePage::Feature feature);

// The store of a profile, created with it on first use and destroyed with it.
PermissionStore& permission_store(QWebEngineProfile& profile);

}  // namespace tavrix
