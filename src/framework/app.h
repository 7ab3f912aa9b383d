#pragma once
// Our desktop web-view framework on Qt 6 WebEngine: the application builder, the running
// application (the handle every command and hook receives), plugins and managed states.
//
// Start-up: AppBuilder collects plugins, managed states and handlers; build() creates the Qt
// application and the web-view runtime, registers the local origin, runs every plugin's setup
// (the single-instance plugin may end a second process here, before any window exists) and
// returns the App; App::run() opens the configured windows, calls the setup hook and runs the
// event loop until exit() is called.
//
// Threads: the thread that calls build() and run() is the event-loop thread. Window objects,
// the tray and all handlers live and run there. Members marked "any thread" may be called from
// workers; everything else must be called on the event-loop thread.
//
// Extension points for the other subsystems:
//  - AppBuilder::plugin(): a Plugin answers the calls `plugin:<name>|<command>` and may add page
//    scripts to every page (after the page API).
//  - AppBuilder::manage<T>(): one shared instance of T per run, looked up with App::state<T>().
//  - App::run_on_webview(): run a closure with a window's web view on the event-loop thread; when
//    called on that thread it runs at once (a synchronous command that waits for its result is
//    not queued behind itself).
//  - Window::set_navigation_handler() / set_permission_handler(): the web-view hooks.
//  - App::emit_event()/emit_event_to(): events to every page that listens (page API `event.listen`).
//  - AppBuilder::on_download(): decides where a download that the engine is asked for in a
//    window's page goes, if anywhere (a refused one is cancelled before anything is written).
//  - App::create_window(): windows made in code (default off-the-record profile unless the
//    configuration names a profile folder); Window::navigate(url, true) marks a generated page
//    (e.g. a data: URL) as one of the program's own pages for the access control.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "config/app_config.h"
#include "framework/ipc.h"
#include "platform/opengl_renderer.h"

class QApplication;
class QObject;
class QString;
class QWebEngineDownloadRequest;
class QWebEngineProfile;

namespace tavrix::platform {
class HeldStart;
}

namespace tavrix {

class App;
class Window;
class Bridge;

// A plugin of the framework: answers `plugin:<name()>|<command>` calls that the access control
// admitted. handle() returns false when the plugin has no such command (the framework then
// answers "Command … not found"); otherwise it answers the request (now or later).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs while the application is built, before any window exists; an error stops the start.
  virtual Result<void> setup(App&) { return ok_result(); }
  // Scripts evaluated in every page at document creation, after the page API object exists.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // `command` is the part after "|". Runs on the event-loop thread.
  virtual bool handle(App& app, const std::string& command, InvokeRequest& request) = 0;
  // Runs once when the event loop has ended, before the running tasks are stopped and anything
  // is torn down.
  virtual void on_exit(App&) {}
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };
  Kind kind;
  // For CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct PageLoadEvent {
  enum class Kind { Started, Finished };
  Kind kind;
  std::string url;
  bool ok = true;  // Finished only
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  bool with_default_window_icon = true;
  bool menu_on_left_click = false;
  std::function<void(App&, const std::string& id)> on_menu_event;
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
};

// A download the engine was asked for in a window's page.
struct DownloadAsked {
  std::string url;
  // The name the engine suggests (from the response's Content-Disposition, the link's `download`
  // attribute or the address).
  std::string suggested_name;
  // The document the window shows (its committed address) while the download is asked for.
  std::string document_url;
  // See framework/window.h for when the user started it.
  bool user_initiated = false;
  // Whose download it is, as an address to judge by its origin: that of the frame of another site
  // that had it requested, else the download's own address (a blob: or filesystem: address stands
  // for the origin inside it).
  std::string source;
};

struct DownloadEnd {
  // Stopped: the client quits while the download runs.
  enum class Kind { Completed, Failed, Stopped };
  Kind kind = Kind::Failed;
  std::string reason;  // Failed: the engine's text
};

// Where an admitted download goes: the engine writes it to `file` (its folder must exist) and
// `on_end` hears once, on the event-loop thread, how it ended. Quitting stops a download that still
// runs, and tells `on_end` so, before the plugins' on_exit and anything else of the way out.
struct DownloadPlan {
  std::filesystem::path file;
  std::function<void(const DownloadEnd&)> on_end;
};
// None refuses the download: the engine writes nothing.
using DownloadHandler = std::function<std::optional<DownloadPlan>(Window&, const DownloadAsked&)>;

// Commands that are not plugin commands. Receives the request by value; returns false when it
// does not know the name (the framework then answers "Command … not found").
using CommandHandler = std::function<bool(App&, InvokeRequest)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using PageLoadHandler = std::function<void(Window&, const PageLoadEvent&)>;
// The scripts every main-frame document of a window with this label gets once it is parsed.
using DocumentScriptsFn = std::function<std::vector<std::string>(const std::string& label)>;

// What the builder collects and the application keeps for the whole run.
struct AppRegistrations {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler invoke_handler;
  SetupHook setup;
  std::vector<WindowEventHandler> window_event_handlers;
  PageLoadHandler page_load;
  DocumentScriptsFn document_scripts;
  ServerAddressFn server_address;
  DownloadHandler download;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers one shared instance of T, default-constructed; each type at most once.
  template <class T>
  AppBuilder& manage() {
    reg_.states.emplace(std::type_index(typeid(T)), std::make_shared<T>());
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& on_page_load(PageLoadHandler handler);
  // Downloads of every window's page; without a handler every download is refused.
  AppBuilder& on_download(DownloadHandler handler);
  // Scripts evaluated in every document of a window's main frame at DocumentReady, besides the
  // page-load notifications: a document that replaced one still loading gets no notification.
  AppBuilder& document_scripts(DocumentScriptsFn fn);
  // The server address in effect; the access control reads it at every call of a remote page.
  AppBuilder& server_address(ServerAddressFn fn);
  // The display's OpenGL renderer, asked early (see opengl_renderer.h). build() waits for the
  // answer and draws the web views in software unless it names a real GPU; without a query it
  // draws in software too. build() reports the choice in one line on standard error.
  AppBuilder& opengl_renderer(platform::OpenGlRendererQuery query);

  // Creates the Qt application, the web-view runtime and the plugins. `argv` is handed to the
  // single-instance plugin only; the program's own code reads no argument.
  Result<std::unique_ptr<App>> build(AppContext context, int argc, char** argv);

 private:
  friend class App;
  AppRegistrations reg_;
  std::optional<platform::OpenGlRendererQuery> renderer_query_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop on the calling thread until exit(); answers the exit code. Quitting is
  // bounded: the plugins' on_exit runs first (nothing hands over to a process on its way out),
  // then the windows and the tray go, then the async runtime (a managed Runtime) gets a few
  // seconds for its tasks to stop. When a task ignores that, the process ends at once with the
  // exit code instead of tearing down what the task may still use. SIGTERM, SIGINT and SIGHUP
  // end the loop with exit code 0 and take the same way out.
  int run();
  // Any thread: ends the event loop with this exit code.
  void exit(int code);
  // Any thread: runs `fn` on the event-loop thread, later. Dropped after the loop has ended.
  void post(std::function<void()> fn);
  // Any thread.
  bool on_event_loop_thread() const;
  // The event loop has ended and the client is on its way out.
  bool quitting() const { return quitting_; }

  const AppContext& context() const { return context_; }
  const AppConfig& config() const { return context_.config; }
  const PackageInfo& package_info() const { return context_.package; }
  // Any thread: command arguments as the process received them (for the single-instance plugin).
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Any thread (the registry is fixed once the app is built). nullptr when T was never managed.
  template <class T>
  T* state() const {
    auto it = reg_.states.find(std::type_index(typeid(T)));
    return it == reg_.states.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T* plugin() const {
    for (const auto& p : reg_.plugins)
      if (auto* t = dynamic_cast<T*>(p.get())) return t;
    return nullptr;
  }

  Window* window(std::string_view label) const;
  std::vector<Window*> windows() const;
  Result<Window*> create_window(const WindowConfig& config);

  // Runs `fn` with the window's web view on the event-loop thread: at once when called there,
  // else posted. Fails with "window not found" when the label names no window (then or later).
  Result<void> run_on_webview(const std::string& label, std::function<void(Window&)> fn);

  // Any thread: sends an event to every page listening for it (emit_to: pages of one window).
  // The page reads the payload's members in the order they have here.
  void emit_event(const std::string& event, const nlohmann::ordered_json& payload);
  void emit_event_to(const std::string& window_label, const std::string& event,
               const nlohmann::ordered_json& payload);

  // Creates the tray icon; it lives until the application exits.
  Result<void> create_tray(const TrayConfig& config);

  // Any thread: starts `program` with `args` now, held before its first instruction, and lets it
  // run once the client has ended its work: after the exit clean-up (the plugins' exit steps,
  // the tray, the tasks) and the web engine's shutdown, which writes the profiles' cookies and
  // storage to disk. The error is the system's text of a failed start; nothing of the client has
  // changed then. Quitting is up to the caller (exit()). One program at a time.
  Result<void> run_after_exit(const std::string& program, const std::vector<std::string>& args);

  // The access control's view of the document that made a call, by its committed address.
  PageKind page_kind(const Window& window, const std::string& page_url) const;
  // What the access control answers a call of `command` from the document the window shows now
  // (its committed address): none when it would be admitted.
  std::optional<std::string> admission_refusal(const Window& window, std::string_view command) const;
  // Whether a document of this window at this address may call at all (any command aside).
  bool document_admitted(const Window& window, const std::string& page_url) const;
  // Any thread: the server address in effect may have changed. Each window's document is told
  // anew whether it may call, before any answer given after this call.
  void server_address_changed();

  // --- used by the framework's own parts ---
  void handle_invoke(Bridge& bridge, Window& window, const std::string& document,
                     const std::string& id, const std::string& command, const std::string& kind,
                     const QString& data);
  // The two halves of handle_invoke, for a call whose arguments cross in pieces (uploads.cpp):
  // the checks that come before any argument is looked at (none when the call was refused, and
  // answered), and the handing of an admitted call with its arguments to its handler.
  std::optional<InvokeRequest> admit_call(Bridge& bridge, Window& window, const std::string& document,
                                          const std::string& id, const std::string& command);
  void route_call(InvokeRequest request, Bridge& bridge, Window& window);
  // Why the document may not make this call now, if it may not (admit_call's question, asked
  // again when an upload's last piece has come).
  std::optional<std::string> admission_refusal(Bridge& bridge, Window& window,
                                               const std::string& document,
                                               const std::string& command) const;
  void drop_listeners(const Bridge& bridge, const std::string& keep_document);
  void window_closed(Window& window);
  void window_event(Window& window, WindowEvent& event);
  void page_loaded(Window& window, const PageLoadEvent& event);
  std::vector<std::string> document_scripts(const std::string& label) const;
  std::string page_api_script() const;
  std::string channel_script() const;
  std::string next_document_id() { return "d" + std::to_string(next_document_++); }
  void mark_handed_over() { handed_over_ = true; }

 private:
  friend class AppBuilder;
  App();
  friend struct AppInternals;
 public:
  struct Listener;
  struct Poster;

 private:
  bool handle_core(const std::string& plugin, const std::string& command, InvokeRequest& request,
                   Bridge& bridge, Window& window);
  void deliver(const std::string* window_label, const std::string& event,
               const nlohmann::ordered_json& payload);
  Result<Window*> open_window(const WindowConfig& config);
  void leave(int code);
  QWebEngineProfile* profile_for(const WindowConfig& config);
  struct RunningDownload;
  void download_requested(QWebEngineDownloadRequest* request);
  void follow_download(const std::shared_ptr<RunningDownload>& running, QWebEngineDownloadRequest* request);
  void stop_downloads();

  // First, so that it goes last: after the Qt application, with it the web engine, has shut down.
  std::mutex after_exit_mutex_;
  std::unique_ptr<platform::HeldStart> after_exit_;
  AppContext context_;
  std::vector<std::string> arguments_;
  std::unique_ptr<QApplication> qt_;
  std::shared_ptr<Poster> poster_;
  AppRegistrations reg_;
  std::map<std::string, std::unique_ptr<QWebEngineProfile>> profiles_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Listener> listeners_;
  std::vector<std::shared_ptr<RunningDownload>> downloads_;
  std::set<std::uint32_t> ended_downloads_;
  std::uint64_t next_event_id_ = 1;
  std::unique_ptr<QObject> tray_;
  std::string page_api_;
  std::string channel_script_;
  std::uint64_t next_document_ = 1;
  bool handed_over_ = false;
  std::atomic<bool> quitting_{false};
  std::thread::id loop_thread_;
};

// The framework's version, answered by `plugin:app|framework_version`.
inline constexpr const char* kFrameworkVersion = "1.0.0";

}  // namespace tavrix
