#pragma once
// The call's frame pump: the task between the microphone's chunk channel and the call's native
// audio source. Each chunk is mixed to mono and resampled to 48000 Hz, replaced by zeros while the
// call is muted, and cut into 480-sample (10 ms) frames that go to the source at once; the
// remainder waits for the next chunk. The pump's pace is the device's: it never sleeps.
//
// Threading: the pump is one task on the async runtime. The muted flag is its only shared value
// besides the chunk queue and the stop signal (relaxed atomic loads, once per chunk). It ends when
// the stop signal completes (sent or its sender dropped), the chunk queue's sender is gone and
// nothing is queued, or the task is aborted; samples still pending are dropped then.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "base/runtime.h"
#include "media/livekit/audio_source.h"

namespace tavrix {

using MicrophoneChunk = std::vector<std::int16_t>;
// The chunk queue between the capture callback and the pump: its sender never waits, locks or
// allocates (base/runtime.h).
using ChunkSender = BlockSender<std::int16_t>;
using ChunkReceiver = BlockReceiver<std::int16_t>;
using MutedFlag = std::atomic<bool>;

// Where the pump hands its frames: the native audio source's frame capture.
using FrameOutput = std::function<Result<void>(const livekit::AudioFrame&)>;

FrameOutput frames_into(std::shared_ptr<livekit::NativeAudioSource> source);

inline constexpr std::size_t kFrameSamples = 480;

void pump_livekit_microphone_frames(FrameOutput source, StopReceiver stop,
                                    ChunkReceiver chunks,
                                    std::shared_ptr<MutedFlag> muted, std::uint32_t rate,
                                    std::uint16_t channels, std::stop_token token);

}  // namespace tavrix
