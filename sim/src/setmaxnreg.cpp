// setmaxnreg of the simulated device: the registers per thread of each warpgroup of a block.
//
// Every warpgroup starts with the most registers per thread one SM gives the block (65,536 over
// its threads, rounded down to a multiple of 8, at most 256); the block's allocation, that count
// times 128 per warpgroup, is its pool. dec gives a warpgroup's surplus back; inc takes registers
// from the pool and waits while the pool lacks them, as the hardware does; an inc that nothing
// can satisfy shows in the deadlock report with the pool's figures. The instruction is
// warpgroup-uniform (.sync.aligned): a collective of the warpgroup's 128 threads with one count.
#include <string>
#include <vector>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"

namespace vesk::sim::core {

int initial_registers(int threads) {
  const int warps = (threads + 31) / 32;
  const int per_thread = 65536 / (32 * warps) / 8 * 8;
  return per_thread > 256 ? 256 : per_thread;
}

static int registers_held(const Block& b) {
  int held = 0;
  for (int r : b.warpgroup_registers) held += 128 * r;
  return held;
}

std::string register_deadlock_text(const Block& b) {
  std::string msg;
  for (std::size_t w = 0; w < b.register_requests.size(); ++w)
    if (b.register_requests[w] != 0)
      msg += " " + warpgroup_name(b, static_cast<int>(w) * 128) + " waits in setmaxnreg.inc for " +
             std::to_string(b.register_requests[w]) + " registers per thread: the block's " +
             std::to_string(b.warpgroup_registers.size()) + " warpgroups hold " +
             std::to_string(registers_held(b)) + " of its " + std::to_string(b.register_budget) +
             " registers, and no dec returns enough;";
  return msg;
}

}  // namespace vesk::sim::core

namespace vesk::sim {
using namespace core;

void setmaxnreg(bool increase, int registers_per_thread) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const int t = b.current, wg = t / 128;
  const std::string what = increase ? "setmaxnreg.inc" : "setmaxnreg.dec";
  if (registers_per_thread < 24 || registers_per_thread > 256 || registers_per_thread % 8 != 0)
    b.fail(thread_name(b, t) + ": " + what + " to " + std::to_string(registers_per_thread) +
           " registers per thread (24 to 256, a multiple of 8)");
  if (b.nthreads < 128 * (wg + 1))
    b.fail(thread_name(b, t) + ": " + what + " in a warpgroup of fewer than 128 threads");
  const int key = 0x534E5200 ^ (registers_per_thread << 1) ^ int(increase);
  internal::collective(key, 128 * wg, 128, [&] {
    int& held = b.warpgroup_registers[wg];
    if (increase ? registers_per_thread < held : registers_per_thread > held)
      b.fail(warpgroup_name(b, t) + ": " + what + " to " + std::to_string(registers_per_thread) +
             " registers per thread while it holds " + std::to_string(held) +
             (increase ? " (inc cannot lower the count)" : " (dec cannot raise the count)"));
    if (!increase || registers_held(b) + 128 * (registers_per_thread - held) <= b.register_budget)
      held = registers_per_thread;
    else
      b.register_requests[wg] = registers_per_thread;  // waits for registers
    if (increase) return;
    // Registers returned: the waiting warpgroups whose request now fits go on.
    for (std::size_t w = 0; w < b.register_requests.size(); ++w) {
      const int want = b.register_requests[w];
      if (want == 0 ||
          registers_held(b) + 128 * (want - b.warpgroup_registers[w]) > b.register_budget)
        continue;
      b.warpgroup_registers[w] = want;
      b.register_requests[w] = 0;
      std::vector<int> still;
      for (int x : b.register_waiters)
        if (x / 128 == static_cast<int>(w))
          b.make_ready(x);
        else
          still.push_back(x);
      b.register_waiters = std::move(still);
    }
  });
  if (b.register_requests[wg] == 0) return;
  b.register_waiters.push_back(t);
  b.yield(WaitKind::registers, registers_per_thread);
}

}  // namespace vesk::sim
