#pragma once
// Conversion of every capture sample type to signed 16-bit, as the recorder and the call both
// need it: integers keep their upper 16 bits (unsigned ones are re-centred on zero), floats are
// clamped to [-1, 1] and scaled by 32767 toward zero, NaN giving 0.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "media/audio/capture.h"

namespace tavrix::audio {

template <class T>
  requires is_sample_type_v<T>
constexpr std::int16_t sample_to_i16(T v) {
  if constexpr (std::is_same_v<T, std::int8_t>) {
    return static_cast<std::int16_t>(v * 256);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<std::int16_t>(v >> 16);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int16_t>(v >> 48);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((v << 8) ^ 0x8000));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v ^ 0x8000));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 16) ^ 0x8000));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 48) ^ 0x8000));
  } else {
    if (std::isnan(v)) return 0;
    const T clamped = v < T(-1) ? T(-1) : (v > T(1) ? T(1) : v);
    return static_cast<std::int16_t>(clamped * T(32767));
  }
}

}  // namespace tavrix::audio
