// Not a test of the client: a replay loss planted for tests/fuzz-smoke-selftest.sh. Its code past
// the first thousand inputs of a process is reached by what the search runs then, but never again
// by the inputs the search kept, run once more in a fresh process: the coverage that a search
// reached and its kept inputs no longer reach, which tests/fuzz-smoke.sh is there to see.
#include <cstddef>
#include <cstdint>

namespace {
std::size_t inputs_seen = 0;
volatile std::uint32_t sink = 0;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (++inputs_seen <= 1000 || size == 0) return 0;
  // Each case is code of its own (this file is built without optimisation: no lookup table).
  switch (data[0] & 15) {
    case 0: sink = sink + 3; break;
    case 1: sink = sink * 5; break;
    case 2: sink = sink ^ 7; break;
    case 3: sink = sink - 11; break;
    case 4: sink = sink << 1; break;
    case 5: sink = sink >> 1; break;
    case 6: sink = sink | 13; break;
    case 7: sink = sink & 17; break;
    case 8: sink = sink + 19; break;
    case 9: sink = sink * 23; break;
    case 10: sink = sink ^ 29; break;
    case 11: sink = sink - 31; break;
    case 12: sink = sink << 2; break;
    case 13: sink = sink >> 2; break;
    case 14: sink = sink | 37; break;
    default: sink = sink & 41; break;
  }
  return 0;
}
