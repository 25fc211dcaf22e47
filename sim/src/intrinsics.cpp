// The thread's identity, the arithmetic intrinsics (ex2/lg2.approx, e4m3 conversion) and trap,
// and the accessors the simulator's other parts use to reach the calling fiber's block.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"

namespace vesk::sim {
using namespace core;

uint3 thread_idx() { return block().threads[block().current].idx; }
uint3 block_idx() { return block().block_idx; }
dim3 block_dim() { return block().block_dim; }
dim3 grid_dim() { return block().grid_dim; }

float exp2f_approx_ftz(float x) {
  const float y = std::exp2(x);
  return std::fpclassify(y) == FP_SUBNORMAL ? 0.f : y;
}
float log2f_approx(float x) { return std::log2(x); }

namespace {
// e4m3 codes are ordered like the magnitudes they encode: subnormal m x 2^-9 has code m (1..7),
// normal (1 + M/8) x 2^E has code (E + 7) x 8 + M. So the code of a magnitude is its multiple of
// the spacing at its binade, offset by the binade.
std::uint8_t e4m3_satfinite(float x) {
  if (std::isnan(x)) return 0x7F;
  const std::uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  const float a = std::fabs(x);
  constexpr std::uint8_t kMaxFinite = 0x7E;  // 448
  if (a >= 448.f) return sign | kMaxFinite;  // [448, 464] rounds to 448 (even), the rest saturates
  if (a == 0.f) return sign;
  int exp2 = 0;
  std::frexp(a, &exp2);                       // a = m x 2^exp2, m in [0.5, 1)
  const int binade = std::max(exp2 - 1, -6);  // subnormals share the spacing of 2^-6
  const float units =
      std::nearbyint(std::ldexp(a, 3 - binade));  // exact scaling, then round to even
  const int code = (binade + 7) * 8 + static_cast<int>(units) - 8;
  return sign | static_cast<std::uint8_t>(std::min(code, int(kMaxFinite)));
}
}  // namespace

std::uint16_t cvt_e4m3x2_satfinite(float lo, float hi) {
  return static_cast<std::uint16_t>(e4m3_satfinite(lo) | (e4m3_satfinite(hi) << 8));
}

void trap() {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  record_report(thread_name(b, b.current) + " executed trap", false, true);
  b.park();
}

namespace internal {

int current_thread() { return block().current; }
int block_threads() { return block().nthreads; }
WgmmaState*& wgmma_state() { return block().wgmma; }
const unsigned char* current_stack_top() {
  const ThreadState& th = block().threads[block().current];
  return static_cast<const unsigned char*>(th.stack_bottom) + th.stack_size;
}

void report(const std::string& what) {
  VESK_SIM_OWN_CODE();
  Block* b = tl_block;
  if (b && b->in_fiber) {
    b->fail(what);
    return;
  }
  record_report(what, true, true);
}

}  // namespace internal
}  // namespace vesk::sim
