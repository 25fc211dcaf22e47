// Global memory: blocks of one launch are unordered. Writes outside the shared window and the
// thread's own stack are kept per launch as 16-byte units with the writing block; a write or
// read of a unit another block wrote in the same launch is reported. Reads by one block before
// another block's write are not seen (reads are not recorded).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "race_state.h"
#include "text.h"
#include "vesk_sim/internal.h"

namespace vesk::sim::race {
namespace {

struct GlobalWriter {
  std::uint64_t block;
  int thread;
  std::uint16_t bytes;  // written bytes of the unit, one bit each
};
constexpr int kShards = 64;
struct Shard {
  std::mutex m;
  std::unordered_map<std::uintptr_t, std::vector<GlobalWriter>> units;
};
Shard g_shards[kShards];
std::atomic<bool> g_any_global{false};

}  // namespace

void global_access(Block& b, State& s, int t, std::uintptr_t p, std::size_t n, bool write) {
  std::string why;
  if (!internal::global_range_known(reinterpret_cast<const void*>(p), n, &why)) [[unlikely]] {
    raise(b, s,
          std::string(write ? "store to" : "load of") + " global bytes by " +
              core::thread_name(b, t) + " outside every buffer of the launch: " + why);
    return;
  }
  if (!write && !g_any_global.load(std::memory_order_relaxed)) return;
  for (std::uintptr_t u = p >> 4; u <= (p + n - 1) >> 4; ++u) {
    const std::uintptr_t lo = std::max(p, u << 4), hi = std::min(p + n, (u + 1) << 4);
    const auto mask = static_cast<std::uint16_t>(((1u << (hi - lo)) - 1) << (lo & 15));
    // Repeated accesses of one thread to the bytes of its last unit were checked already (a
    // later write by another block to bytes this thread reads again is then not seen).
    if (s.last_unit[t] != u) {
      s.last_unit[t] = u;
      s.last_written[t] = s.last_read[t] = 0;
    }
    std::uint16_t& seen = write ? s.last_written[t] : s.last_read[t];
    if ((seen & mask) == mask) continue;
    seen |= mask;
    Shard& sh = g_shards[(u ^ (u >> 7)) % kShards];
    std::lock_guard<std::mutex> lk(sh.m);
    auto it = sh.units.find(u);
    if (it == sh.units.end()) {
      if (!write) continue;
      it = sh.units.emplace(u, std::vector<GlobalWriter>{}).first;
      g_any_global.store(true, std::memory_order_relaxed);
    }
    bool mine = false;
    for (GlobalWriter& gw : it->second) {
      if (gw.block == s.linear_block) {
        if (write) gw.bytes |= mask;
        mine = true;
        continue;
      }
      if (!(gw.bytes & mask)) continue;
      raise(b, s,
            std::string(write ? "write/write" : "write/read") + " on global bytes " +
                core::address_range(lo, hi) + " between blocks of one launch: " +
                (write ? "write" : "read") + " by " + core::thread_name(b, t) +
                " and a write by thread " + std::to_string(gw.thread) + " of " +
                core::block_name(gw.block, b.grid_dim) + " (blocks of a launch are not ordered)");
      return;
    }
    if (write && !mine) it->second.push_back(GlobalWriter{s.linear_block, t, mask});
  }
}

void begin_launch() {
  VESK_SIM_OWN_CODE();
  if (!g_any_global.load()) return;
  for (Shard& sh : g_shards) {
    std::lock_guard<std::mutex> lk(sh.m);
    sh.units.clear();
  }
  g_any_global.store(false);
}

}  // namespace vesk::sim::race
