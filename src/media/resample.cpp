/*
 * Turns interleaved 16-bit frames into mono at 48000 Hz. Each output index maps back to a
 * fractional input frame position, and its value is interpolated linearly between the averages of
 * the two frames around that position.
 */
#include "media/resample.h"

#include <algorithm>
#include <cmath>

namespace tavrix {
namespace {

// The average of frame f's samples that lie inside the input, truncated toward zero.
double frame_average(std::span<const std::int16_t> s, std::size_t f, std::size_t c) {
  std::int32_t sum = 0;
  std::int32_t count = 0;
  for (std::size_t k = 0; k < c; ++k) {
    const std::size_t index = f * c + k;
    if (index >= s.size()) break;
    sum += s[index];
    ++count;
  }
  // Integer division truncates toward zero: samples 3 and -4 sum to -1 and average to 0.
  if (count == 0) return 0.0;
  return static_cast<double>(std::clamp<std::int32_t>(sum / count, -32768, 32767));
}

}  // namespace

std::vector<std::int16_t> downmix_resample_to_48k_mono(std::span<const std::int16_t> samples,
                                                       std::uint32_t rate, std::uint16_t channels) {
  if (samples.empty() || rate == 0) return {};
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples.size() / c;
  if (samples.size() < c) return {};
  if (channels <= 1 && rate == 48000) return {samples.begin(), samples.end()};

  // For example, 441 frames at 44100 Hz give 441 × 48000 / 44100 = 480 output samples.
  std::uint64_t n = static_cast<std::uint64_t>(frames) * 48000u / rate;
  if (n == 0) n = 1;
  std::vector<std::int16_t> out(n);
  const double r = static_cast<double>(rate);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) * r / 48000.0;
    const auto i0 = static_cast<std::uint64_t>(std::floor(pos));
    // The last frame serves as its own right neighbour, so interpolation near the end never reads
    // past the input.
    const std::uint64_t i1 = std::min<std::uint64_t>(i0 + 1, frames - 1);
    const double frac = pos - static_cast<double>(i0);
    const double a0 = frame_average(samples, i0, c);
    const double a1 = frame_average(samples, i1, c);
    const double v = (a1 - a0) * frac + a0;
    out[i] = static_cast<std::int16_t>(std::trunc(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

}  // namespace tavrix
