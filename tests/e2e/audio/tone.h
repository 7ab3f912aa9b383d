#pragma once
// Finds the strongest tone in a block of samples with a Goertzel scan: a coarse pass over the
// audible band, then a fine pass around the best coarse bin.
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrix::testing {

inline double goertzel_power(const std::vector<double>& x, double rate, double frequency) {
  const double w = 2.0 * M_PI * frequency / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

inline double dominant_frequency(const std::vector<double>& x, double rate, double lo = 50,
                                 double hi = 4000) {
  double best = lo, best_power = -1;
  for (double f = lo; f <= hi; f += 10) {
    const double p = goertzel_power(x, rate, f);
    if (p > best_power) best_power = p, best = f;
  }
  const double centre = best;
  for (double f = centre - 10; f <= centre + 10; f += 0.5) {
    const double p = goertzel_power(x, rate, f);
    if (p > best_power) best_power = p, best = f;
  }
  return best;
}

// One channel of interleaved 16-bit samples, as doubles.
inline std::vector<double> channel_of(const std::vector<std::int16_t>& interleaved, int channels,
                                      int channel) {
  std::vector<double> out;
  for (std::size_t i = static_cast<std::size_t>(channel); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

inline double rms(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

}  // namespace tavrix::testing
