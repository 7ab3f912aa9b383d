// The server address in effect can change without the client saving it: server.json (or its
// backup) edited or replaced by hand. The pages are told as soon as the files change, as they are
// after desktop_set_server_url.
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <filesystem>

#include "platform/paths.h"
#include "shell/commands.h"
#include "shell/setup.h"

namespace tavrix {

namespace {

// Watches the configuration folder and both address files, or, while the folder does not exist
// yet, the nearest folder above it that does (to see it appear). A file replaced by a rename
// leaves the watch, so the set is made anew at every change.
class AddressWatch : public QFileSystemWatcher {
 public:
  AddressWatch(App& app, std::filesystem::path folder, QObject* parent)
      : QFileSystemWatcher(parent), app_(app), folder_(std::move(folder)),
        address_(server_address_in_effect()) {
    rewatch();
    connect(this, &QFileSystemWatcher::directoryChanged, this, [this] { changed(); });
    connect(this, &QFileSystemWatcher::fileChanged, this, [this] { changed(); });
  }

 private:
  void changed() {
    rewatch();
    std::string address = server_address_in_effect();
    if (address == address_) return;
    address_ = std::move(address);
    app_.server_address_changed();
  }

  void rewatch() {
    QStringList wanted;
    auto add_if_there = [&](const std::filesystem::path& p) {
      const QString path = QString::fromStdString(p.string());
      if (QFileInfo::exists(path)) wanted << path;
    };
    std::error_code error;
    if (std::filesystem::is_directory(folder_, error)) {
      add_if_there(folder_);
      add_if_there(folder_ / "server.json");
      add_if_there(folder_ / "server.json.bak");
    } else {
      for (auto up = folder_.parent_path(); !up.empty(); up = up.parent_path()) {
        if (std::filesystem::is_directory(up, error)) {
          add_if_there(up);
          break;
        }
        if (up == up.root_path()) break;
      }
    }
    QStringList stale = files() + directories();
    for (const auto& path : wanted) stale.removeAll(path);
    if (!stale.isEmpty()) removePaths(stale);
    QStringList missing;
    for (const auto& path : wanted)
      if (!files().contains(path) && !directories().contains(path)) missing << path;
    if (!missing.isEmpty()) addPaths(missing);
  }

  App& app_;
  std::filesystem::path folder_;
  std::string address_;
};

}  // namespace

void watch_server_address(App& app, QObject* owner) {
  auto folder = platform::app_config_dir();
  if (!folder || !owner) return;
  new AddressWatch(app, *folder, owner);
}

}  // namespace tavrix
