#pragma once
// The plugins the program registers. Each answers `plugin:<name>|<command>` calls that the
// access control admitted, and offers its operations to native code through App::plugin<T>().
//
// Commands without a body answer "Command … not found" (see README.md for the list).
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.h"

class QLocalServer;
class QObject;

namespace tavrix {

// Opens URLs with the system's handler (xdg-open) and shows files in the file manager
// (org.freedesktop.FileManager1 over the session bus, else the folder with xdg-open).
// Pages: open_url (within the opener scope: mailto:, tel:, http://, https://; always with the
// system's handler: a call that names a program in `with` is refused) and reveal_item_in_dir;
// open_path is never allowed to pages.
class OpenerPlugin : public Plugin {
 public:
  explicit OpenerPlugin(bool intercept_links = true) : intercept_links_(intercept_links) {}
  std::string name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override;
  bool handle(App& app, const std::string& command, InvokeRequest& request) override;

  // Native use (e.g. open_external_url): no scope check; the system's default handler. A URL
  // that would not reach the handler as it was judged is refused all the same (see
  // outgoing_url_refusal in config/access.h).
  Result<void> open_url(const std::string& url);
  // What the `open_url` command does with a URL: the opener's scope and its refusals, then the
  // system's default handler.
  Result<void> open_url_in_scope(const AccessTables& tables, const std::string& url);
  Result<void> reveal_item_in_dir(const std::string& path);

 private:
  bool intercept_links_;
};

// The refusal of an open_url call that names a program to open the URL with.
inline constexpr const char* kOpenWithRefusedText =
    "Not allowed to open url with a program the page names: links open with the system's handler";

// Desktop notifications over org.freedesktop.Notifications on the session bus.
class NotificationPlugin : public Plugin {
 public:
  // The outcome of one notification: success, or the text of the failure that ended it.
  using Done = std::function<void(Result<void>)>;

  NotificationPlugin();
  ~NotificationPlugin() override;
  std::string name() const override { return "notification"; }
  std::vector<std::string> page_scripts() const override;
  bool handle(App& app, const std::string& command, InvokeRequest& request) override;

  // Native use (show_desktop_push, the notice of a saved download). Call it on the event-loop
  // thread; it returns at once. The bus calls wait off the event loop, at most 5 s each, and
  // `done` (may be empty) gets the outcome on the event-loop thread; it is never called once the
  // plugin is gone. An empty body shows a notification without body text.
  void show(const std::string& title, const std::optional<std::string>& body, Done done = {});

 private:
  struct Pending;
  void ask_capabilities(std::shared_ptr<Pending> pending);
  void send(std::shared_ptr<Pending> pending, bool markup, const std::string& destination);
  void finish(const std::shared_ptr<Pending>& pending, Result<void> result);

  // Parent of every bus call in flight: gone with the plugin, so a late answer reaches nothing.
  std::unique_ptr<QObject> calls_;
  // Whether the notification server reads a body as markup, as the server's owner answered;
  // asked once per owner, since a server may be replaced while the client runs.
  struct KnownServer {
    std::string owner;
    bool markup = true;
  };
  std::optional<KnownServer> known_;
};

// Placeholder for the updater and the audio recorder until their subsystems give them bodies:
// `bodies` answers a command (return true) or leaves it to "not found".
class ExtensiblePlugin : public Plugin {
 public:
  using Body = std::function<bool(App&, const std::string& command, InvokeRequest&)>;
  ExtensiblePlugin(std::string name, std::vector<std::string> scripts = {})
      : name_(std::move(name)), scripts_(std::move(scripts)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> page_scripts() const override { return scripts_; }
  bool handle(App& app, const std::string& command, InvokeRequest& request) override {
    return body_ ? body_(app, command, request) : false;
  }
  void set_body(Body body) { body_ = std::move(body); }

 private:
  std::string name_;
  std::vector<std::string> scripts_;
  Body body_;
};

// `plugin:updater|…` (its page API is in every page; none of its commands is allowed to pages).
class UpdaterPlugin : public ExtensiblePlugin {
 public:
  UpdaterPlugin();
};

// `plugin:audio-recorder|…`: the voice recorder's plugin face.
class AudioRecorderPlugin : public ExtensiblePlugin {
 public:
  AudioRecorderPlugin() : ExtensiblePlugin("audio-recorder") {}
};

// One running instance per user. At build time, before any window exists, a second process
// hands its arguments and working folder to the running one over a local socket and the build
// ends (App::run() answers 0 at once). The running instance calls `on_second_instance` on the
// event-loop thread. The claim is an exclusive lock on a file named after the identifier and the
// user, ending in `.lock`, in `instance` (mode 0700) in the identifier's folder of the user's data
// home: one place for every session of the user, whatever its $XDG_RUNTIME_DIR. The process that
// takes it listens on a socket of the same name ending in `.sock`, in a folder no other user can
// enter ($XDG_RUNTIME_DIR when it is such a folder, else the lock's), after removing a stale one
// left by a crashed instance; it keeps that socket's path beside the lock (`.socket-path`) and
// holds the lock until it stops listening. A start that cannot take the lock hands over at the
// kept socket, waiting a few seconds for the holder to listen.
class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback callback);
  ~SingleInstancePlugin() override;
  std::string name() const override { return "single-instance"; }
  Result<void> setup(App& app) override;
  bool handle(App&, const std::string&, InvokeRequest&) override { return false; }
  // Stops listening, removes the socket and lets the lock go: a later start becomes the running
  // instance.
  void on_exit(App&) override;

  // Where this start listens when it becomes the running instance: a private $XDG_RUNTIME_DIR,
  // or else the private folder of the data home that holds the lock (created when needed).
  static Result<std::string> socket_path(const std::string& identifier);

 private:
  void release_lock();

  Callback callback_;
  std::unique_ptr<QLocalServer> server_;
  int lock_ = -1;    // the lock file, locked, while this instance takes second starts
  int folder_ = -1;  // the folder of the lock, opened once checked
  std::string kept_name_;  // the file beside the lock naming the holder's socket
};

}  // namespace tavrix
