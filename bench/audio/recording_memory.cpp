// A long voice recording from a paced virtual microphone on a private PulseAudio server, with the
// process's resident memory printed as it goes: it must stay flat, whatever the length.
//
//   bench_recording_memory [minutes=10] [report every N seconds=10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/audio/pulse_server.h"
#include "media/audio/pulse_host.h"
#include "media/voice_recorder.h"
#include "unit/media/temp_folder.h"

namespace {

// Reads the VmRSS line of /proc/self/status. The six characters of "VmRSS:" are skipped, and
// strtol passes over the blanks before the figure, which is given in kB. Answers -1 when no such
// line is found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Minutes may be fractional: 0.5 records for thirty seconds. A report interval that does not
  // parse becomes 0, and the loop then reports with no pause between samples.
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int every = argc > 2 ? std::atoi(argv[2]) : 10;
  tavrix::testing::TempFolder temp;
  tavrix::testing::PulseServer server;
  server.add_microphone("bench_mic", 440, "Bench Mic");
  server.set_default_source("bench_mic");
  server.wait_for_steady_audio();

  // Declared after the server, so it is destroyed before the server when main returns.
  tavrix::audio::PulseHost host;
  tavrix::DesktopVoiceRecorderState state;
  const tavrix::Result<std::filesystem::path> data = temp.path() / "com.tavrix.desktop";
  auto path = tavrix::create_desktop_audio_output_path(data);
  if (!path) return std::fprintf(stderr, "%s\n", path.error().c_str()), 1;
  tavrix::DesktopVoiceRecordingConfig config;
  config.outputPath = path->output_path;
  if (auto started = tavrix::desktop_voice_start_recording(host, state, config, data); !started) {
    return std::fprintf(stderr, "%s\n", started.error().c_str()), 1;
  }
  // Taken after recording has started, so the baseline already includes what the recorder
  // allocated to start.
  const long first = resident_kib();
  std::printf("seconds\trss_kib\tfile_bytes\n");
  const auto began = std::chrono::steady_clock::now();
  const auto end = began + std::chrono::duration<double, std::ratio<60>>(minutes);
  long peak = first;
  // The deadline is checked before each sleep, so the run can overshoot it by up to one interval.
  // With 1 minute and 25 s, reports come at about 25, 50 and 75 s.
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(every));
    std::error_code ec;
    // A file that does not exist yet leaves ec set and is reported as 0 bytes.
    const auto size = std::filesystem::file_size(path->output_path + ".wav", ec);
    const long rss = resident_kib();
    peak = rss > peak ? rss : peak;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    std::printf("%lld\t%ld\t%llu\n", static_cast<long long>(secs.count()), rss,
                static_cast<unsigned long long>(ec ? 0 : size));
    std::fflush(stdout);
  }
  auto stopped = tavrix::desktop_voice_stop_recording(state);
  if (!stopped) return std::fprintf(stderr, "%s\n", stopped.error().c_str()), 1;
  std::printf("recorded %llu ms, %llu bytes; rss at start %ld KiB, peak %ld KiB, growth %ld KiB\n",
              static_cast<unsigned long long>(stopped->durationMs),
              static_cast<unsigned long long>(stopped->fileSize), first, peak, peak - first);
  return 0;
}
