#pragma once
// The call's mix-down and resampling: one chunk of interleaved 16-bit samples at the device's rate
// and channel count becomes mono at 48000 Hz by linear interpolation between frame averages. Each
// chunk is resampled on its own; nothing carries over from one chunk to the next.
#include <cstdint>
#include <span>
#include <vector>

namespace tavrix {

// ⌊frames × 48000 / rate⌋ samples (at least one) for `frames` = ⌊len / max(channels, 1)⌋; empty
// for no input, a rate of 0 or less than one whole frame. 48000 Hz mono input comes back as it is.
std::vector<std::int16_t> downmix_resample_to_48k_mono(std::span<const std::int16_t> samples,
                                                       std::uint32_t rate, std::uint16_t channels);

}  // namespace tavrix
