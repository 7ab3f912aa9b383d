/*
 * Resolves program names on $PATH, runs or detaches programs through the process layer, and talks
 * to the session bus over a private connection. show_file_in_file_manager first opens that
 * connection and checks with the bus daemon that the file manager's name is owned or activatable.
 * Only then does it send ShowItems as a one-way message, flushing before it closes. The connection
 * is held by a unique_ptr deleter, so the early returns drop it too.
 */
#include "platform/desktop_open.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "platform/process.h"

namespace tavrix::platform {

namespace fs = std::filesystem;

namespace {

// Both tests are needed, because access(X_OK) alone accepts a searchable folder. The error_code
// overload keeps a stat failure from throwing; the failure simply reads as false.
bool is_executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// A connection of our own rather than the process-wide shared one: nothing outlives the call.
Connection open_session_bus() {
  // When GLib finds no session bus address, the error is freed and the caller gets an empty
  // Connection.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  // The message-bus flag makes the connection register with the daemon before returning, so it can
  // call the daemon at once. A failure yields null, which the returned Connection holds as empty.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  return Connection(connection);
}

// Whether the bus has the name now or can start a service for it.
bool bus_can_reach(GDBusConnection* connection, const char* name) {
  // Each call to the bus daemon waits at most 2000 ms. Any failure or timeout becomes a null
  // Variant, which the checks below treat as no answer; the error is dropped, not reported.
  auto ask = [&](const char* method, GVariant* args) -> Variant {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_clear_error(&error);
    return Variant(reply);
  };
  // A running owner is enough. When the name has no owner or the question fails, the activatable
  // list is tried.
  if (Variant owned = ask("NameHasOwner", g_variant_new("(s)", name))) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  if (Variant names = ask("ListActivatableNames", nullptr)) {
    GVariantIter* iter = nullptr;
    const gchar* entry = nullptr;
    bool found = false;
    // "&s" borrows each string from the reply instead of copying it, so an entry is valid only
    // while `names` lives.
    g_variant_get(names.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &entry))
      if (g_strcmp0(entry, name) == 0) found = true;
    g_variant_iter_free(iter);
    return found;
  }
  return false;
}

}  // namespace

// Example: "xdg-open" with PATH "/usr/bin::bin" checks only /usr/bin/xdg-open, since the empty
// entry and the relative "bin" are both skipped.
std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path path{std::string(name)};
    return is_executable(path) ? std::optional<fs::path>(path) : std::nullopt;
  }
  const char* path_variable = std::getenv("PATH");
  // An unset PATH falls back to the usual system folders, but a set and empty PATH searches
  // nothing.
  std::string_view folders = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // An empty entry means the current folder, which is never searched for the client.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(std::string(folder)) / std::string(name);
      if (is_executable(candidate)) return candidate;
    }
    // The last entry has no colon after it, so the loop ends once that entry has been checked.
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> program_output(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds time_limit) {
  if (argv.empty()) return std::nullopt;
  auto program = find_program(argv[0]);
  if (!program) return std::nullopt;
  // run_captured gets the resolved path and only the arguments after argv[0].
  auto run = run_captured(*program, std::vector<std::string>(argv.begin() + 1, argv.end()), time_limit);
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  return std::move(run->standard_output);
}

bool show_file_in_file_manager(const fs::path& file) {
  Connection bus = open_session_bus();
  if (!bus || !bus_can_reach(bus.get(), kFileManager)) return false;
  GError* error = nullptr;
  // GLib refuses to make a URI from a relative path, so a relative `file` ends here with false.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  g_clear_error(&error);
  if (uri == nullptr) return false;
  const gchar* uris[] = {uri, nullptr};
  GDBusMessage* message = g_dbus_message_new_method_call(kFileManager, "/org/freedesktop/FileManager1",
                                                         kFileManager, "ShowItems");
  // ShowItems takes the URI list and a startup id, which is sent empty; "^as" reads the
  // null-terminated array.
  g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
  g_free(uri);
  // Like starting a program, this does not wait for the file manager to show the file.
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  const gboolean sent = g_dbus_connection_send_message(bus.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                       nullptr, &error);
  g_object_unref(message);
  g_clear_error(&error);
  if (!sent) return false;
  // With no reply awaited, only the flush shows that the message reached the bus before the
  // connection is closed. Its result is what the caller gets.
  const gboolean flushed = g_dbus_connection_flush_sync(bus.get(), nullptr, &error);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return flushed;
}

Result<void> open_with_default_handler(const std::string& target) {
  auto program = find_program("xdg-open");
  // A missing xdg-open is reported with the same text as a failed start of a missing file.
  if (!program) return make_error(os_error_text(ENOENT));
  return start_detached(*program, {target});
}

}  // namespace tavrix::platform
