// The observed-access detector's state of one worker (its current block), shared by race.cpp
// (clocks, shadow, hooks), banks.cpp (bank conflicts) and global_writes.cpp (cross-block writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.h"
#include "race.h"

namespace vesk::sim::race {

using core::Block;
constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint16_t kShared = 0xFFFE;
constexpr std::size_t kGranules = core::kWindowBytes / 2;

struct Granule {
  std::uint32_t wc;  // clock of the last write
  std::uint16_t wt;  // writer, or kNone
  std::uint16_t rt;  // single reader, kShared (rc = pool index), or kNone
  std::uint32_t rc;
  std::uint32_t wfence;  // the writer's fence count at the write
};

struct Instr {
  std::uint32_t mask = 0;
  std::uint8_t size = 0;
  const void* site = nullptr;  // the access in the code (of the first lane)
  std::uint32_t off[32];
  std::uint8_t len[32];
};

struct Segment {
  std::vector<Instr> ins;
  int done = 0;
};

struct WarpBanks {
  std::deque<Segment> segs;
  std::uint32_t base = 0;
};

// One worker's detector state for the block it runs.
// Clock entries n .. n + kMbarrierSlots - 1 belong to the mbarriers of the block (by index): the
// number of completed phases, so that a TMA write landing in phase k (recorded as written by the
// mbarrier's entry at clock k + 1) is ordered before exactly the threads that observed phase k.
constexpr int kMbarrierSlots = 64;

struct State {
  int n = 0;                                       // threads of the block
  int w = 0;                                       // clock width: n + kMbarrierSlots
  std::vector<std::uint32_t> vc;                   // n x w: vc[t * w + u]
  std::vector<std::vector<std::uint8_t>> history;  // per thread: sync kind of each clock value
  std::vector<std::vector<std::uint8_t>> history_id;
  std::vector<std::vector<std::uint32_t>> fence_clock;  // per thread: own clock at each fence
  std::vector<std::uint32_t> bar_vc[core::kBarriers];
  // per mbarrier: every arrival's release so far, and that accumulation at its last completion
  std::vector<std::vector<std::uint32_t>> mbar_released, mbar_completed;
  std::vector<Granule> shadow = std::vector<Granule>(kGranules);
  std::vector<std::vector<std::uint32_t>> pool;
  std::vector<std::uint32_t> pool_free;
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint32_t>
      meet;  // element-wise minimum of the last group's clocks before it joined
  std::vector<std::uint16_t> in_use = std::vector<std::uint16_t>(core::kUnits, 0);
  std::vector<std::uint8_t> in_use_wg = std::vector<std::uint8_t>(core::kUnits, 0);
  std::size_t in_use_total = 0;
  std::size_t reset_bytes = core::kWindowBytes;  // shadow bytes to clear at the next block
  bool reported = false;
  int tma_barrier = -1;  // the mbarrier of the TMA copy being checked at its issue, or -1
  // bank conflicts
  std::vector<std::uint32_t> seg, k;
  std::vector<WarpBanks> warps;
  std::uint64_t warp_accesses = 0, extra = 0;
  std::unordered_map<const void*, std::pair<std::uint64_t, std::uint64_t>>
      sites;  // accesses, extra
  std::uint64_t linear_block = 0;
  // per thread: the last global 16-byte unit it accessed and the bytes already recorded there
  std::vector<std::uintptr_t> last_unit;
  std::vector<std::uint16_t> last_written, last_read;
};

State& state();  // the calling worker's (created at its first use)
inline std::uint32_t* clock_of(State& s, int t) {
  return s.vc.data() + static_cast<std::size_t>(t) * s.w;
}

// Thread t with the last sync point it had passed at its own clock `clock`.
std::string who(const Block& b, const State& s, int t, std::uint32_t clock);
// Records a race; the block ends at its next switch point.
void raise(Block& b, State& s, const std::string& what);

// Bank conflicts (banks.cpp): thread t's shared access at window offset `off`; thread t passing a
// sync point; the figures of the finished block added to its kernel's.
void bank_access(State& s, int t, std::size_t off, std::size_t n, const void* site);
void lane_sync(State& s, const Block& b, int t);
void flush_banks(State& s, const Block& b);

// Global memory (global_writes.cpp): an access outside the shared window and the thread's stack.
void global_access(Block& b, State& s, int t, std::uintptr_t p, std::size_t n, bool write);

}  // namespace vesk::sim::race
