// The web view's own downloads: where they go, and what the user hears of them.
#include <chrono>

#include "base/text.h"
#include "framework/plugins.h"
#include "shell/core/downloads.h"
#include "shell/hooks.h"

namespace tavrix {

namespace {

constexpr const char* kSavedTitle = "Файл сохранён";
constexpr const char* kNotSavedTitle = "Файл не сохранён";

// Names and paths come from the page: a NUL would cut the text short, a line feed or an escape
// sequence would reach the notification as it is, and a direction override would make a name read
// backwards.
void tell(App& app, const std::string& title, const std::string& body) {
  if (auto* notifications = app.plugin<NotificationPlugin>())
    (void)notifications->show(title, with_visible_controls(body));
}

void tell_not_saved(App& app, const std::string& name, const std::string& reason) {
  tell(app, kNotSavedTitle, reason.empty() ? name : name + ": " + reason);
}

}  // namespace

std::optional<DownloadPlan> on_download_requested(Window& window, const DownloadAsked& asked) {
  App& app = window.app();
  // A download the user did not start is the server's (or the client's own) only when the window
  // shows such a page and the download is such a page's too.
  if (!asked.user_initiated && !(app.document_admitted(window, asked.document_url) &&
                                 app.document_admitted(window, asked.source)))
    return std::nullopt;
  // As the file would be saved: what the user is told names what is in the folder.
  const std::string name = web_download_file_name(asked.suggested_name);
  auto folder = prepared_downloads_folder(real_downloads_system());
  if (!folder) {
    tell_not_saved(app, name, folder.error());
    return std::nullopt;
  }
  auto workspace = make_download_workspace(*folder);
  if (!workspace) {
    tell_not_saved(app, name, workspace.error());
    return std::nullopt;
  }
  DownloadPlan plan;
  plan.file = download_workspace_file(*workspace);
  plan.on_end = [&app, folder = *folder, workspace = *workspace, suggested = asked.suggested_name,
                 name](const DownloadEnd& how) {
    if (how.kind == DownloadEnd::Kind::Completed) {
      auto saved = keep_finished_download(folder, download_workspace_file(workspace), suggested,
                                          std::chrono::system_clock::now());
      remove_download_workspace(workspace);
      if (saved) tell(app, kSavedTitle, saved->path);
      else tell_not_saved(app, name, saved.error());
      return;
    }
    remove_download_workspace(workspace);
    // Quitting says nothing: the user ended the client, and its way out waits for nobody.
    if (how.kind == DownloadEnd::Kind::Failed) tell_not_saved(app, name, how.reason);
  };
  return plan;
}

}  // namespace tavrix
