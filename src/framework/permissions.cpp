/*
 * Keeps grants as a flat list of entries keyed by an origin text and a kind. set and get both
 * reduce the origin through origin_key before a linear scan. decide maps an engine feature to its
 * kinds through permission_kinds and combines their states. permission_store attaches one store to
 * each profile as a named child object.
 */
#include "framework/permissions.h"

#include <QObject>
#include <QWebEngineProfile>

#include "base/url.h"

namespace tavrix {

namespace {

std::optional<std::string> origin_key(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  std::string key = url->scheme() + "://" + url->host().value_or("");
  if (auto port = url->effective_port()) key += ":" + std::to_string(*port);
  return key;
}

// Holds a profile's store as one of the profile's children, so that it lives exactly as long.
class PermissionStoreHolder : public QObject {
 public:
  explicit PermissionStoreHolder(QObject* parent) : QObject(parent) { setObjectName(kName); }
  static constexpr const char* kName = "tavrix-permission-store";
  PermissionStore store;
};

}  // namespace

// Updates the existing entry for the same key and kind, so each pair is stored at most once. An
// origin that does not parse is ignored.
void PermissionStore::set(std::string_view origin, PermissionKind kind, PermissionState state) {
  auto key = origin_key(origin);
  if (!key) return;
  for (auto& e : entries_) {
    if (e.origin == *key && e.kind == kind) {
      e.state = state;
      return;
    }
  }
  entries_.push_back({*key, kind, state});
}

PermissionState PermissionStore::get(std::string_view origin, PermissionKind kind) const {
  auto key = origin_key(origin);
  if (!key) return PermissionState::Default;
  for (const auto& e : entries_)
    if (e.origin == *key && e.kind == kind) return e.state;
  return PermissionState::Default;
}

PermissionState PermissionStore::decide(const QUrl& origin, QWebEnginePage::Feature feature) const {
  const std::string text = origin.toString(QUrl::FullyEncoded).toStdString();
  auto kinds = permission_kinds(feature);
  if (kinds.empty()) return PermissionState::Default;
  // A Deny on any kind returns Deny at once, while Allow needs every kind allowed. For
  // audio-and-video capture with Microphone Allow and Camera Default, the result is Default.
  bool all_allowed = true;
  for (auto kind : kinds) {
    PermissionState s = get(text, kind);
    if (s == PermissionState::Deny) return PermissionState::Deny;
    if (s != PermissionState::Allow) all_allowed = false;
  }
  return all_allowed ? PermissionState::Allow : PermissionState::Default;
}

std::vector<PermissionKind> permission_kinds(QWebEnginePage::Feature feature) {
  using F = QWebEnginePage::Feature;
  switch (feature) {
    case F::MediaAudioCapture:
      return {PermissionKind::Microphone};
    case F::MediaVideoCapture:
      return {PermissionKind::Camera};
    case F::MediaAudioVideoCapture:
      return {PermissionKind::Microphone, PermissionKind::Camera};
    case F::Geolocation:
      return {PermissionKind::Geolocation};
    case F::Notifications:
      return {PermissionKind::Notifications};
    case F::DesktopVideoCapture:
    case F::DesktopAudioVideoCapture:
      return {PermissionKind::ScreenCapture};
    case F::MouseLock:
      return {PermissionKind::MouseLock};
  }
  // Features not listed above map to no kinds, which decide answers with Default.
  return {};
}

PermissionStore& permission_store(QWebEngineProfile& profile) {
  auto* holder = profile.findChild<QObject*>(QString::fromLatin1(PermissionStoreHolder::kName),
                                             Qt::FindDirectChildrenOnly);
  // The holder is parented to the profile, so Qt deletes it and its store with the profile. Later
  // calls find it again by its object name.
  if (!holder) holder = new PermissionStoreHolder(&profile);
  return static_cast<PermissionStoreHolder*>(holder)->store;
}

}  // namespace tavrix
