/*
 * Runs a private PulseAudio daemon for end-to-end tests and builds virtual microphones on it
 * through pactl. The constructor starts the daemon on a Unix socket in a new temporary folder,
 * points PULSE_SERVER at it and waits until pactl answers; the destructor ends the process and
 * removes the folder. Each microphone is a chain of modules fed by module-sine that ends in a
 * remap source with the requested name, and the module ids are returned so a test can unload part
 * of a chain. microphones_ records every microphone added, so wait_for_steady_audio can wait until
 * each one delivers tone.
 */
#include "e2e/audio/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/end_child.h"

// The current environment is passed to programs run through posix_spawnp.
extern char** environ;

namespace tavrix::testing {
namespace {

struct Output {
  int status = -1;
  std::string text;
};

// The pointers point into the strings' own buffers, so args must stay alive and unchanged while
// the result is in use; the trailing null ends argv.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Runs a program to completion and returns its exit code, or -1 when it did not exit normally,
// with stdout and stderr combined.
Output run(std::vector<std::string> args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  auto argv = c_args(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read loop below would never see end-of-file.
  close(pipe_fds[1]);
  Output out;
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Channel positions for each channel count, indexed by count minus one; unused slots are null.
const char* const kChannelOrder[][6] = {
    {"mono"},
    {"front-left", "front-right"},
    {"front-left", "front-right", "front-center"},
    {"front-left", "front-right", "rear-left", "rear-right"},
    {"front-left", "front-right", "front-center", "rear-left", "rear-right"},
    {"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"},
};

}  // namespace

PulseServer::PulseServer() {
  char tmpl[] = "/tmp/tavrix-pulse-XXXXXX";
  // mkdtemp replaces the XXXXXX and creates the folder with owner-only permissions.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  const std::string socket = (folder_ / "native").string();
  address_ = "unix:" + socket;

  // --daemonize=no keeps pid_ the daemon's own pid, and -n skips the default script, so only the
  // anonymous Unix socket module is loaded; --exit-idle-time=-1 keeps the daemon running without
  // clients.
  std::vector<std::string> args = {
      "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit=yes",
      "--use-pid-file=no", "--disable-shm=yes", "--log-target=file:" + (folder_ / "log").string(),
      "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  // The server keeps its runtime and state files in the private folder.
  std::vector<std::string> env = {"HOME=" + folder_.string(), "XDG_RUNTIME_DIR=" + folder_.string(),
                                  "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                                  "PATH=/usr/bin:/bin"};
  auto argv = c_args(args);
  auto envp = c_args(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null; stdout and stderr are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start pulseaudio");
  }
  posix_spawn_file_actions_destroy(&actions);
  // PulseHost and any other client in this process find the server through this variable, which
  // stays set after the server is gone.
  setenv("PULSE_SERVER", address_.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Ready means the socket file exists and pactl info succeeds, polled every 20 ms for up to 10
    // s.
    if (std::filesystem::exists(socket) && run({"pactl", "info"}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("pulseaudio did not come up");
}

PulseServer::~PulseServer() {
  test::end_child(pid_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);  // best effort: the folder is private
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"pactl", "--server=" + address_};
  full.insert(full.end(), args.begin(), args.end());
  Output out = run(full);
  if (out.status != 0) {
    std::string line;
    for (auto& a : args) line += " " + a;
    throw std::runtime_error("pactl" + line + ": " + out.text);
  }
  return out.text;
}

int PulseServer::load_module(const std::string& module, const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"load-module", module};
  full.insert(full.end(), args.begin(), args.end());
  // load-module prints the new module's id; stoi reads it and stops at the trailing newline.
  return std::stoi(pactl(full));
}

void PulseServer::unload_module(int id) const { pactl({"unload-module", std::to_string(id)}); }

// A tone fed at a steady pace into `sink`: a sine player into a private null sink, and a
// loopback with a 50 ms latency from that sink's monitor into `sink`. The loopback keeps the
// target's latency low, so readers get small steady pieces instead of the null sink's 2 s bursts.
void PulseServer::add_tone(std::vector<int>& modules, const std::string& name, double frequency,
                           const std::string& sink) const {
  char freq[32];
  // %g writes a whole frequency without a fraction, e.g. 440 rather than 440.000000.
  std::snprintf(freq, sizeof freq, "%g", frequency);
  modules.push_back(load_module("module-null-sink",
                                {"sink_name=" + name, "channels=1", "rate=48000",
                                 "sink_properties=device.description=" + name}));
  modules.push_back(load_module("module-sine", {"sink=" + name, std::string("frequency=") + freq}));
  modules.push_back(load_module("module-loopback",
                                {"source=" + name + ".monitor", "sink=" + sink, "latency_msec=50",
                                 "source_dont_move=true", "sink_dont_move=true"}));
}

// Chain: tone into the __pace null sink in the requested format, its monitor into the remap source
// `name`. The pacing sink's format is what the microphone reports, and the remap source is the
// last module returned.
std::vector<int> PulseServer::add_microphone(const std::string& name, double frequency,
                                             const std::string& description,
                                             const std::string& format) const {
  std::vector<int> modules;
  modules.push_back(load_module("module-null-sink",
                                {"sink_name=" + name + "__pace", "channels=1", "rate=48000",
                                 "format=" + format,
                                 "sink_properties=device.description=" + name + "__pace"}));
  add_tone(modules, name + "__tone", frequency, name + "__pace");
  modules.push_back(load_module(
      "module-remap-source",
      {"master=" + name + "__pace.monitor", "source_name=" + name, "channels=1", "channel_map=mono",
       "master_channel_map=mono", "source_properties=\"device.description='" + description + "'\""}));
  microphones_.push_back(name);
  return modules;
}

std::vector<int> PulseServer::add_multichannel_microphone(const std::string& name,
                                                          const std::vector<double>& frequencies,
                                                          const std::string& description) const {
  const std::size_t n = frequencies.size();
  if (n < 2 || n > 6) throw std::runtime_error("2 to 6 channels");
  std::string map;
  // Builds the channel map from kChannelOrder; e.g. three frequencies give
  // "front-left,front-right,front-center".
  for (std::size_t i = 0; i < n; ++i) map += std::string(i ? "," : "") + kChannelOrder[n - 1][i];
  std::vector<int> modules;
  modules.push_back(load_module("module-null-sink",
                                {"sink_name=" + name + "__mix", "channels=" + std::to_string(n),
                                 "channel_map=" + map, "rate=48000",
                                 "sink_properties=device.description=" + name + "__mix"}));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string ch = name + "__ch" + std::to_string(i);
    // Each tone goes into a mono remap sink bound to a single channel of __mix with remix off, so
    // it lands only on its own channel.
    modules.push_back(load_module("module-remap-sink",
                                  {"sink_name=" + ch, "master=" + name + "__mix", "channels=1",
                                   "channel_map=mono",
                                   std::string("master_channel_map=") + kChannelOrder[n - 1][i],
                                   "remix=no", "sink_properties=device.description=" + ch}));
    add_tone(modules, ch + "__tone", frequencies[i], ch);
  }
  modules.push_back(load_module(
      "module-remap-source",
      {"master=" + name + "__mix.monitor", "source_name=" + name, "channels=" + std::to_string(n),
       "channel_map=" + map, "master_channel_map=" + map,
       "source_properties=\"device.description='" + description + "'\""}));
  microphones_.push_back(name);
  return modules;
}

void PulseServer::wait_for_steady_audio() const {
  // A new chain delivers nothing for up to two seconds while the null sinks settle; then a short
  // read brings about as much audio as it lasted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // All microphones share one 30 s deadline; each is sampled over and over until it delivers tone.
  for (const auto& name : microphones_) {
    for (;;) {
      // parec records 0.4 s, ended by SIGINT from timeout, as mono s16le at 48 kHz.
      const Output out = run({"timeout", "-s", "INT", "0.4", "parec", "--server=" + address_, "-d", name,
                              "--raw", "--latency-msec=10", "--format=s16le", "--rate=48000",
                              "--channels=1"});
      std::size_t loud = 0;
      // Each pair of bytes is a little-endian sample, and a trailing odd byte is skipped; a sample
      // louder than 1000 either way counts as tone.
      for (std::size_t i = 0; i + 1 < out.text.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(out.text[i]) |
                                                 (static_cast<unsigned char>(out.text[i + 1]) << 8));
        if (v > 1000 || v < -1000) ++loud;
      }
      // 4800 loud samples at 48,000 per second make 0.1 s.
      if (loud > 4800) break;  // more than a tenth of a second of tone
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("microphone " + name + " delivers no sound");
      }
    }
  }
}

void PulseServer::set_default_source(const std::string& name) const {
  pactl({"set-default-source", name});
}

}  // namespace tavrix::testing
