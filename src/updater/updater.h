#pragma once
// The client's updater: reads the update manifest a server publishes, compares versions,
// downloads the package, checks its Minisign signature with the configured public key and hands
// it to the Linux install step. Standard C++ over libcurl and libsodium; no Qt.
//
// Threading: every call blocks the calling thread (the async commands run it on a worker).
// Nothing is shared between calls; an Updater and an UpdateRecord are plain values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavrix::updater {

// The key under which an update manifest lists the package for this client, inside its
// `platforms` object: "<os>-<arch>", e.g. "linux-x86_64".
std::string platform_key();

// The manifest's download starts the installer detached; the client then ends. Each step can be
// replaced (the client holds the installer until its exit clean-up is done; tests record instead
// of exiting).
struct InstallHooks {
  // Runs before the installer is started; whatever it does must be undone by start_failed.
  std::function<void()> before_exit;
  // Runs when the installer could not be started after before_exit ran: the client stays, so
  // whatever before_exit took away comes back.
  std::function<void()> start_failed;
  // Starts `program` with `args` detached from the client; the error is the system's text of the
  // failed start (the install step's answer names the installer before it).
  // Without it the installer runs at once.
  std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)> launch;
  // Ends the client once the installer was started: the framework's exit clean-up. Without it
  // the process ends at once with exit code 0.
  std::function<void()> exit_process;
};

// Bounds of the two update requests, so that a stalled or hostile server can neither hold a thread
// nor fill the memory. The manifest is small and gets a whole-request limit; the package may be
// large on a slow link, so it ends only when it stops moving (below the floor for the whole window).
struct TransferLimits {
  std::chrono::milliseconds connect{10'000};  // name lookup, TCP and TLS
  std::chrono::milliseconds manifest_total{30'000};
  std::uint32_t package_floor_bytes_per_second = 1024;
  std::chrono::seconds package_floor_window{60};
  std::uint64_t manifest_max_bytes = 1024 * 1024;
  std::uint64_t package_max_bytes = 512ull * 1024 * 1024;
};

inline constexpr const char* kUpdateManifestTooLarge = "the update manifest is too large";
inline constexpr const char* kUpdatePackageTooLarge = "the update package is too large";
inline constexpr const char* kUpdateRequestStopped = "the update request was stopped";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;                  // Base64 of a two-line minisign public-key file
  std::string install_mode = "passive";
  bool allow_insecure_transport = false;
  std::string current_version;
  std::vector<std::string> client_args;  // handed on to the installer
  InstallHooks hooks;
  TransferLimits limits;
};

struct UpdateRecord {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  UpdaterSettings settings;  // what the install step needs: key, mode, arguments, hooks
};

class Updater {
 public:
  // GET of the endpoint (Accept: application/json). 204 → no update; another status outside
  // 200–299 or an unreadable manifest → error; an update only for a greater semantic version.
  // A stop request ends the request within about a second with kUpdateRequestStopped.
  Result<std::optional<UpdateRecord>> check(std::stop_token stop = {}) const;

 private:
  friend class UpdaterBuilder;
  explicit Updater(UpdaterSettings s) : settings_(std::move(s)) {}
  UpdaterSettings settings_;
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {}
  // Replaces the endpoint list. Refuses any endpoint that is not https unless the settings allow
  // an insecure transport (the client's configuration never does).
  Result<void> endpoints(std::vector<std::string> urls);
  Result<Updater> build() const;

 private:
  UpdaterSettings settings_;
};

using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishCallback = std::function<void()>;

// Downloads the package (Accept: application/octet-stream), calls on_chunk per received piece
// and on_finish once the body is complete, verifies the signature, then installs: writes the
// installer to a private file and starts it detached with the install-mode argument and the
// client's arguments, then ends the client. Comes back only with an error; a stop request ends the
// download with kUpdateRequestStopped.
Result<void> download_and_install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                  const FinishCallback& on_finish, std::stop_token stop = {});

// Verifies `package` against the record's signature with the configured key and installs it.
// Split out so the install path can be exercised on bytes already in memory.
Result<void> verify_and_install(const UpdateRecord& update, const std::string& package);

// The registered reason phrase of an HTTP status ("Not Found" for 404), empty when the status
// registry has none for it.
std::string http_reason_phrase(long status);

// The status with its reason phrase ("404 Not Found"), or the code alone when it has none ("599").
std::string http_status_text(long status);

}  // namespace tavrix::updater
