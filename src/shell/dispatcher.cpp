/*
 * Routes each invoke request by its matched command id. Synchronous ids go to run_sync on the
 * calling thread; asynchronous ids go into a runtime task that calls run_async with the task's
 * stop token. Both switches read arguments through ARG, which rejects and returns on the first
 * failed read. The command's Result is then handed to an answer overload that resolves success as
 * JSON and rejects failure with its text. run_command_now wraps every body, so an escaping
 * exception still rejects the call.
 */
#include "shell/dispatcher.h"

#include <stop_token>

#include "base/payloads.h"
#include "base/runtime.h"
#include "shell/args.h"
#include "shell/command_names.h"
#include "shell/commands.h"

namespace tavrix {
namespace {

// Success without a value resolves as JSON null.
void answer(const Responder& r, Result<void>&& result) {
  result ? r.resolve_json(write_json(nullptr)) : r.reject(result.error());
}
// Any other value is written by its own write_json overload.
template <class T>
void answer(const Responder& r, Result<T>&& result) {
  result ? r.resolve_json(write_json(*result)) : r.reject(result.error());
}
// This exact-type overload is preferred over the template. It resolves an absent update as null,
// while an error still rejects.
void answer(const Responder& r, Result<std::optional<DesktopUpdateInfo>>&& result) {
  if (!result) return r.reject(result.error());
  r.resolve_json(*result ? write_json(**result) : write_json(nullptr));
}

// Reads one argument or rejects the call and leaves the command.
#define ARG(var, expr)                          \
  auto var##_read = (expr);                     \
  if (!var##_read) {                            \
    req.responder.reject(var##_read.error());   \
    return;                                     \
  }                                             \
  auto var = std::move(*var##_read)

// These need `req` and `name` in scope; each read passes the command name along with the key.
#define STR(key) read_string_arg(req.body, name, key)
#define OPT(key) read_optional_string_arg(req.body, name, key)
#define BOOL(key) read_bool_arg(req.body, name, key)

// The calling window: the one whose web view made the call.
Result<Window*> calling_window(App& app, const InvokeRequest& req) {
  // The window is looked up by the label of the calling web view. A label with no window gives
  // "window not found".
  if (Window* w = app.window(req.window_label)) return w;
  return make_error("window not found");
}

void run_sync(App& app, CommandId id, InvokeRequest& req) {
  const std::string_view name = command_name(id);
  const Responder& r = req.responder;
  using C = CommandId;
  // Each case returns right after answering, so arguments are read in the order listed. For
  // open_call_window, a bad "mode" rejects the call and "title" is never read.
  switch (id) {
    case C::open_call_window: {
      ARG(path, OPT("path"));
      ARG(mode, OPT("mode"));
      ARG(title, OPT("title"));
      ARG(subtitle, OPT("subtitle"));
      return answer(r, open_call_window(app, path, mode, title, subtitle));
    }
    case C::close_call_window:
      return answer(r, close_call_window(app));
    case C::call_window_action: {
      ARG(action, STR("action"));
      return answer(r, call_window_action(app, action));
    }
    case C::open_downloads_folder: {
      ARG(file_name, OPT("fileName"));
      return answer(r, open_downloads_folder(file_name));
    }
    case C::save_downloaded_file_to_downloads: {
      ARG(file_name, OPT("fileName"));
      // Moved, not copied: the text can be most of a gigabyte.
      ARG(data, take_string_arg(req.body, name, "dataBase64"));
      return answer(r, save_downloaded_file_to_downloads(file_name, std::move(data)));
    }
    case C::minimize_to_tray: {
      ARG(window, calling_window(app, req));
      return answer(r, minimize_to_tray(*window));
    }
    case C::show_desktop_push: {
      // The responder is copied into the callback, which answers when the notification server
      // replies. This case itself returns without an answer.
      ARG(payload, read_payload_arg(req.body, name, "payload", &read_desktop_push_payload));
      // The notification server's answer comes later; the event loop does not wait for it.
      return show_desktop_push(app, payload, [r](Result<void> shown) { answer(r, std::move(shown)); });
    }
    case C::open_desktop_link: {
      ARG(href, OPT("href"));
      return answer(r, open_desktop_link(app, href));
    }
    case C::open_external_url: {
      ARG(url, STR("url"));
      return answer(r, open_external_url(app, url));
    }
    case C::desktop_app_info:
      return answer(r, desktop_app_info(app));
    case C::set_messenger_info_expanded: {
      // The window is found before "expanded" is read, so a missing window rejects even when the
      // flag is valid.
      ARG(window, calling_window(app, req));
      ARG(expanded, BOOL("expanded"));
      return answer(r, set_messenger_info_expanded(app, *window, expanded));
    }
    case C::create_desktop_audio_output_path:
      return answer(r, create_desktop_audio_output_path(app));
    case C::desktop_voice_start_recording: {
      ARG(config, read_payload_arg(req.body, name, "config", &read_desktop_voice_recording_config));
      return answer(r, desktop_voice_start_recording(app, config));
    }
    case C::desktop_voice_status:
      return answer(r, desktop_voice_status(app));
    case C::desktop_voice_stop_recording:
      return answer(r, desktop_voice_stop_recording(app));
    case C::desktop_voice_devices:
      return answer(r, desktop_voice_devices());
    case C::desktop_audio_diagnostics:
      return answer(r, desktop_audio_diagnostics());
    case C::desktop_voice_check_permission:
      return answer(r, desktop_voice_check_permission());
    case C::desktop_server_config:
      return answer(r, desktop_server_config(app));
    case C::desktop_livekit_set_muted: {
      ARG(muted, BOOL("muted"));
      return answer(r, desktop_livekit_set_muted(app, muted));
    }
    case C::desktop_livekit_audio_devices:
      return answer(r, desktop_livekit_audio_devices());
    case C::request_microphone_permission: {
      ARG(window, calling_window(app, req));
      return answer(r, request_microphone_permission(app, *window));
    }
    case C::read_desktop_audio_file: {
      ARG(path, STR("path"));
      return answer(r, read_desktop_audio_file(path));
    }
    case C::delete_desktop_audio_file: {
      ARG(path, STR("path"));
      return answer(r, delete_desktop_audio_file(path));
    }
    // dispatch_command sends only non-asynchronous ids here; anything else would stay unanswered.
    default:
      return;  // asynchronous commands never come here
  }
}

// On a thread of the runtime; `stop` is the task's stop request.
void run_async(App& app, CommandId id, InvokeRequest& req, std::stop_token stop) {
  const std::string_view name = command_name(id);
  const Responder& r = req.responder;
  using C = CommandId;
  // Runs on a runtime thread, so these bodies may block without holding up the event loop.
  switch (id) {
    case C::desktop_set_server_url: {
      ARG(base_url, STR("baseUrl"));
      return answer(r, desktop_set_server_url(app, base_url));
    }
    case C::desktop_server_reachable:
      return answer(r, desktop_server_reachable(app));
    case C::desktop_check_for_update:
      // Only the two update commands receive the stop token.
      return answer(r, desktop_check_for_update(app, stop));
    case C::desktop_install_update:
      return answer(r, desktop_install_update(app, req.window_label, stop));
    case C::desktop_livekit_join: {
      ARG(payload, read_payload_arg(req.body, name, "payload", &read_desktop_livekit_join_payload));
      return answer(r, desktop_livekit_join(app, payload));
    }
    case C::desktop_livekit_leave:
      return answer(r, desktop_livekit_leave(app));
    case C::launch_rustdesk_support: {
      ARG(mode, STR("mode"));
      ARG(remote_id, OPT("remoteId"));
      return answer(r, launch_rustdesk_support(app, mode, remote_id));
    }
    default:
      return;
  }
}

#undef ARG
#undef STR
#undef OPT
#undef BOOL

// Used only to choose the blocking pool.
bool waits_on_update_server(CommandId id) {
  return id == CommandId::desktop_check_for_update || id == CommandId::desktop_install_update;
}

}  // namespace

void run_command_now(InvokeRequest& request, const CommandBody& body) {
  // A CommandBody is adapted to a TaskBody with a default stop token, which never has a stop
  // request, so both overloads share one try block.
  run_command_now(request, [&body](InvokeRequest& r, std::stop_token) { body(r); }, {});
}

void run_command_now(InvokeRequest& request, const TaskBody& body, std::stop_token stop) {
  // An exception derived from std::exception rejects with its what() text. Anything else thrown
  // rejects with a text naming the command.
  try {
    body(request, stop);
  } catch (const std::exception& e) {
    request.responder.reject(e.what());
  } catch (...) {
    request.responder.reject("command `" + request.command + "` failed with an unknown error");
  }
}

void run_command_as_task(Runtime* runtime, InvokeRequest request, TaskBody body, TaskPool pool) {
  // Without a runtime the rejection happens at once, on the caller's thread.
  if (!runtime) {
    request.responder.reject("the async runtime is not available");
    return;
  }
  // The request and body are moved into a mutable lambda, so the task owns them and can hand the
  // request on by non-const reference.
  auto task = [request = std::move(request), body = std::move(body)](std::stop_token stop) mutable {
    run_command_now(request, body, stop);
  };
  // The value spawn_blocking returns is discarded.
  if (pool == TaskPool::Blocking) {
    (void)runtime->spawn_blocking(std::move(task));
  } else {
    runtime->spawn_detached(std::move(task));
  }
}

// Both body lambdas capture `app` by reference, so the App must outlive every task started here.
bool dispatch_command(App& app, InvokeRequest request) {
  auto id = match_command(request.command);
  if (!id) return false;
  // Synchronous bodies run and answer before dispatch_command returns.
  if (!is_async_command(*id)) {
    run_command_now(request, [&app, id = *id](InvokeRequest& r) { run_sync(app, id, r); });
    return true;
  }
  // The update commands wait on the update server for as long as their limits allow, once per
  // application page load; on the blocking pool they never hold the workers that every other
  // asynchronous command needs.
  run_command_as_task(app.state<Runtime>(), std::move(request),
                      [&app, id = *id](InvokeRequest& r, std::stop_token stop) { run_async(app, id, r, stop); },
                      waits_on_update_server(*id) ? TaskPool::Blocking : TaskPool::Workers);
  // True means the command was recognised. For an asynchronous one, its task may not have run or
  // answered yet.
  return true;
}

}  // namespace tavrix
