// The recorder's data path runs on the capture thread for every buffer: it must not allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "media/voice_recorder.h"
#include "unit/media/temp_folder.h"

// The replacement pair below is matched (malloc/free behind new/delete); GCC cannot see that
// through inlining and warns about the standard allocator's calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavrix {
namespace {

TEST(VoiceDataCallback, AllocatesNothingPerBuffer) {
  testing::TempFolder folder;
  auto writer = WavWriter::create(folder.path() / "a.wav", 2, 48000);
  ASSERT_TRUE(writer.ok());
  auto shared = std::make_shared<SharedWavWriter>();
  shared->writer = std::move(*writer);
  auto callback = voice_data_callback(audio::SampleFormat::F32,
                                      VoiceWavSink{shared, std::make_shared<ElapsedMillis>(0),
                                                   std::chrono::steady_clock::now()});
  std::vector<float> block(960, 0.25f);  // 10 ms of stereo; many blocks fill the 8 KiB buffer
  const audio::InputBuffer buffer(block.data(), block.size(), audio::SampleFormat::F32);
  {
    const long probe = g_allocations.load();
    auto counted = std::make_unique<int>(1);
    ASSERT_EQ(g_allocations.load() - probe, 1) << "the counter sees allocations";
  }
  const long before = g_allocations.load();
  for (int i = 0; i < 500; ++i) callback(buffer);
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(shared->writer->data_bytes(), 500u * 960u * 2u);
}

}  // namespace
}  // namespace tavrix
