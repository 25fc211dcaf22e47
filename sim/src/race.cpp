// Happens-before race detector, proxy-fence tracking, bank-conflict counting and cross-block
// global-write check of the observed-access flavour (see race.h).
//
// Clocks: every thread of the block has a vector clock; its own entry starts at 1 and grows after
// each release (barrier arrive, warp or warpgroup collective). A barrier accumulates the clocks
// of its arrivers; at completion the bar.sync participants acquire the accumulated clock, the
// arrive-only participants do not. Collectives join all participants.
//
// Shadow: one entry per 2-byte granule of the shared window (kernels store 16-bit elements from
// different threads into one word): last write (thread, clock, the writer's fence count at the
// write) and the reads since it, one (thread, clock) epoch or, once two unordered threads read, a
// vector clock from a pool (FastTrack). Any two conflicting accesses that no chain of
// synchronisation orders are reported with both threads, the bytes and the last sync point each
// had passed at its access. The first race ends the block (at its next switch point: the
// instrumented code that calls in here must not be unwound).
//
// cp.async: the copy is checked as the issuer's write when issued (everything before it must be
// ordered before the issue) and recorded as its write when it lands at the covering wait;
// ordinary accesses to a pending destination are reported. wgmma: operands are checked at issue
// against unordered writes and unfenced generic writes, and stay in use until the warpgroup's
// last covering wait: a write or copy into them meanwhile is reported; at that wait they count as
// reads of the last waiting thread.
//
// Proxy fence: fence.proxy.async by thread t covers t's own earlier stores and copies landed at
// t's earlier waits. A wgmma operand granule whose writer made no fence after the write, or whose
// first such fence is not ordered before the wgmma, is reported.
//
// Bank conflicts: lanes of a warp run one after another, so the k-th shared access of each lane
// since the warp's last sync point (barrier arrive, shuffle, __syncwarp, warpgroup collective)
// is taken as one warp instruction. Accesses of 8 or 16 bytes are served in 2 or 4 phases of 16
// or 8 lanes; in each phase the wavefront count is the largest number of distinct 4-byte words
// falling in one of the 32 banks; the extra wavefronts are those beyond one per phase. The
// figures are kept per kernel and per access site (the instrumented instruction, named by its
// source line at report time). They count the accesses of the host compilation: a 16- or 8-byte
// store that the host compiler splits into 4-byte fields (uint4, float2) counts as several
// narrower accesses, where the GPU issues one wide one.
//
// Global memory: blocks of one launch are unordered. Writes outside the shared window and the
// thread's own stack are kept per launch as 16-byte units with the writing block; a write or
// read of a unit another block wrote in the same launch is reported. Reads by one block before
// another block's write are not seen (reads are not recorded).
#include "race.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core.h"
#include "vesk_sim/observe.h"

namespace vesk::sim::race {
namespace {

using core::Block;
constexpr std::uint16_t kNone = 0xFFFF;
constexpr std::uint16_t kShared = 0xFFFE;
constexpr std::size_t kGranules = core::kWindowBytes / 2;

struct Granule {
  std::uint32_t wc;      // clock of the last write
  std::uint16_t wt;      // writer, or kNone
  std::uint16_t rt;      // single reader, kShared (rc = pool index), or kNone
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

struct State {
  int n = 0;                               // threads of the block
  std::vector<std::uint32_t> vc;           // n x n: vc[t * n + u]
  std::vector<std::vector<std::uint8_t>> history;  // per thread: sync kind of each clock value
  std::vector<std::vector<std::uint8_t>> history_id;
  std::vector<std::vector<std::uint32_t>> fence_clock;  // per thread: own clock at each fence
  std::vector<std::uint32_t> bar_vc[core::kBarriers];
  std::vector<Granule> shadow = std::vector<Granule>(kGranules);
  std::vector<std::vector<std::uint32_t>> pool;
  std::vector<std::uint32_t> pool_free;
  std::vector<std::uint32_t> scratch;
  std::vector<std::uint32_t> meet;  // element-wise minimum of the last group's clocks before it joined
  std::vector<std::uint16_t> in_use = std::vector<std::uint16_t>(core::kUnits, 0);
  std::vector<std::uint8_t> in_use_wg = std::vector<std::uint8_t>(core::kUnits, 0);
  std::size_t in_use_total = 0;
  std::size_t reset_bytes = core::kWindowBytes;  // shadow bytes to clear at the next block
  bool reported = false;
  // bank conflicts
  std::vector<std::uint32_t> seg, k;
  std::vector<WarpBanks> warps;
  std::uint64_t warp_accesses = 0, extra = 0;
  std::unordered_map<const void*, std::pair<std::uint64_t, std::uint64_t>> sites;  // accesses, extra
  std::uint64_t linear_block = 0;
  // per thread: the last global 16-byte unit it accessed and the bytes already recorded there
  std::vector<std::uintptr_t> last_unit;
  std::vector<std::uint16_t> last_written, last_read;
};

thread_local State* tl_state = nullptr;

State& state() {
  if (tl_state == nullptr) {
    tl_state = new State();  // one per worker, lives as long as the worker
    std::memset(tl_state->shadow.data(), 0xFF, tl_state->shadow.size() * sizeof(Granule));
    tl_state->reset_bytes = 0;
  }
  return *tl_state;
}

inline std::uint32_t* clock_of(State& s, int t) { return s.vc.data() + static_cast<std::size_t>(t) * s.n; }

void tick(State& s, int t, SyncKind kind, int id) {
  ++clock_of(s, t)[t];
  s.history[t].push_back(static_cast<std::uint8_t>(kind));
  s.history_id[t].push_back(static_cast<std::uint8_t>(id));
}

void join_into(std::uint32_t* dst, const std::uint32_t* src, int n) {
  for (int i = 0; i < n; ++i) dst[i] = std::max(dst[i], src[i]);
}

std::string sync_name(const State& s, int t, std::uint32_t clock) {
  if (clock == 0 || clock > s.history[t].size()) return "none";
  const auto kind = static_cast<SyncKind>(s.history[t][clock - 1]);
  const int id = s.history_id[t][clock - 1];
  switch (kind) {
    case SyncKind::start: return "none since the block started";
    case SyncKind::bar_sync: return id == 0 ? "__syncthreads (bar.sync 0)" : "bar.sync " + std::to_string(id);
    case SyncKind::bar_arrive: return "bar.arrive " + std::to_string(id);
    case SyncKind::warp: return "a warp shuffle/__syncwarp";
    case SyncKind::group: return "a warpgroup collective (wgmma)";
  }
  return "?";
}

std::string who(const Block& b, const State& s, int t, std::uint32_t clock) {
  return core::describe_thread(b, t) + " (last barrier passed: " + sync_name(s, t, clock) + ")";
}

// Records a race; the block ends at its next switch point.
void raise(Block& b, State& s, const std::string& what) {
  if (s.reported) return;
  s.reported = true;
  core::record_report("race: " + what, true, true);
  b.aborted = true;
  b.launch->failed.store(true, std::memory_order_relaxed);
}

std::string range(std::size_t lo, std::size_t hi) {
  return "[" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
}

std::uint32_t pool_get(State& s) {
  if (!s.pool_free.empty()) {
    const std::uint32_t i = s.pool_free.back();
    s.pool_free.pop_back();
    std::fill(s.pool[i].begin(), s.pool[i].end(), 0u);
    return i;
  }
  s.pool.emplace_back(s.n, 0u);
  return static_cast<std::uint32_t>(s.pool.size() - 1);
}

// Reports two unordered accesses to granules [g0, g1): `kinds` ("write/read", ...), the later
// access (`what` by thread t at clock ct) and the earlier one (`earlier` by thread u at clock uc).
void raise_unordered(Block& b, State& s, const char* kinds, std::size_t g0, std::size_t g1, const char* what, int t,
                     std::uint32_t ct, const char* earlier, int u, std::uint32_t uc) {
  raise(b, s, std::string(kinds) + " on shared bytes " + range(2 * g0, 2 * g1) + ": " + what + " by " +
                  who(b, s, t, ct) + " and an earlier " + earlier + " by " + who(b, s, u, uc) +
                  ", ordered by no barrier");
}

// Checks (and, when `record`, records) a write by thread t to granules [g0, g1). Returns false on a race.
bool write_granules(Block& b, State& s, int t, std::size_t g0, std::size_t g1, bool record, const char* what,
                    std::uint32_t fences) {
  const std::uint32_t* vt = clock_of(s, t);
  const std::uint32_t ct = vt[t];
  for (std::size_t g = g0; g < g1; ++g) {
    Granule& e = s.shadow[g];
    if (e.wt != kNone && e.wt != t && vt[e.wt] < e.wc) {
      raise_unordered(b, s, "write/write", g0, g1, what, t, ct, "write", e.wt, e.wc);
      return false;
    }
    if (e.rt == kShared) {
      const std::vector<std::uint32_t>& r = s.pool[e.rc];
      for (int u = 0; u < s.n; ++u) {
        if (u != t && r[u] > vt[u]) {
          raise_unordered(b, s, "read/write", g0, g1, what, t, ct, "read", u, r[u]);
          return false;
        }
      }
    } else if (e.rt != kNone && e.rt != t && vt[e.rt] < e.rc) {
      raise_unordered(b, s, "read/write", g0, g1, what, t, ct, "read", e.rt, e.rc);
      return false;
    }
    if (record) {
      if (e.rt == kShared) s.pool_free.push_back(e.rc);
      e.rt = kNone;
      e.wt = static_cast<std::uint16_t>(t);
      e.wc = ct;
      e.wfence = fences;
    }
  }
  return true;
}

bool read_granules(Block& b, State& s, int t, std::size_t g0, std::size_t g1, const char* what) {
  std::uint32_t* vt = clock_of(s, t);
  const std::uint32_t ct = vt[t];
  for (std::size_t g = g0; g < g1; ++g) {
    Granule& e = s.shadow[g];
    if (e.wt != kNone && e.wt != t && vt[e.wt] < e.wc) {
      raise_unordered(b, s, "write/read", g0, g1, what, t, ct, "write", e.wt, e.wc);
      return false;
    }
    if (e.rt == kNone || e.rt == t || (e.rt != kShared && vt[e.rt] >= e.rc)) {
      e.rt = static_cast<std::uint16_t>(t);
      e.rc = ct;
    } else if (e.rt == kShared) {
      s.pool[e.rc][t] = ct;
    } else {
      const std::uint32_t i = pool_get(s);
      s.pool[i][e.rt] = e.rc;
      s.pool[i][t] = ct;
      e.rt = kShared;
      e.rc = i;
    }
  }
  return true;
}

// ---------------------------------------------------------------- bank conflicts

std::mutex g_banks_mutex;
std::map<const void*, std::pair<std::uint64_t, std::uint64_t>> g_banks;
std::map<const void*, std::map<const void*, std::pair<std::uint64_t, std::uint64_t>>> g_bank_sites;

void flush_segment(State& s, const Segment& seg) {
  std::uint32_t words[128];
  for (const Instr& in : seg.ins) {
    if (in.mask == 0) continue;
    ++s.warp_accesses;
    std::uint64_t extra = 0;
    const int phase_lanes = in.size > 8 ? 8 : in.size > 4 ? 16 : 32;
    for (int p0 = 0; p0 < 32; p0 += phase_lanes) {
      int nw = 0;
      for (int l = p0; l < p0 + phase_lanes; ++l) {
        if (!(in.mask & (1u << l))) continue;
        const std::uint32_t w0 = in.off[l] / 4, w1 = (in.off[l] + in.len[l] - 1) / 4;
        for (std::uint32_t w = w0; w <= w1 && nw < 128; ++w) words[nw++] = w;
      }
      if (nw == 0) continue;
      std::sort(words, words + nw);
      nw = static_cast<int>(std::unique(words, words + nw) - words);
      int per_bank[32] = {};
      int worst = 0;
      for (int i = 0; i < nw; ++i) worst = std::max(worst, ++per_bank[words[i] % 32]);
      extra += static_cast<std::uint64_t>(worst - 1);
    }
    s.extra += extra;
    auto& site = s.sites[in.site];
    ++site.first;
    site.second += extra;
  }
}

void lane_sync(State& s, const Block& b, int t) {
  const int w = t / 32;
  WarpBanks& wb = s.warps[w];
  const std::uint32_t old = s.seg[t]++;
  s.k[t] = 0;
  const std::size_t i = old - wb.base;
  if (i >= wb.segs.size()) wb.segs.resize(i + 1);
  ++wb.segs[i].done;
  const int lanes = std::min(32, b.nthreads - w * 32);
  while (!wb.segs.empty() && wb.segs.front().done >= lanes) {
    flush_segment(s, wb.segs.front());
    wb.segs.pop_front();
    ++wb.base;
  }
}

void bank_access(State& s, int t, std::size_t off, std::size_t n, const void* site) {
  const int w = t / 32, lane = t % 32;
  WarpBanks& wb = s.warps[w];
  const std::size_t i = s.seg[t] - wb.base;
  if (i >= wb.segs.size()) wb.segs.resize(i + 1);
  Segment& seg = wb.segs[i];
  const std::uint32_t k = s.k[t]++;
  if (k >= seg.ins.size()) seg.ins.resize(k + 1);
  Instr& in = seg.ins[k];
  if (in.mask & (1u << lane)) return;  // cannot happen: one access per lane and index
  if (in.mask == 0) in.site = site;
  in.mask |= 1u << lane;
  in.off[lane] = static_cast<std::uint32_t>(off);
  in.len[lane] = static_cast<std::uint8_t>(n);
  in.size = std::max<std::uint8_t>(in.size, static_cast<std::uint8_t>(n));
}

// ---------------------------------------------------------------- global memory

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

std::string block_text(const Block& b, std::uint64_t linear) {
  const std::uint64_t gx = b.grid_dim.x, gy = b.grid_dim.y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%llu,%llu,%llu)", static_cast<unsigned long long>(linear % gx),
                static_cast<unsigned long long>((linear / gx) % gy), static_cast<unsigned long long>(linear / (gx * gy)));
  return buf;
}

void global_access(Block& b, State& s, int t, std::uintptr_t p, std::size_t n, bool write) {
  std::string why;
  if (!internal::global_range_known(reinterpret_cast<const void*>(p), n, &why)) [[unlikely]] {
    raise(b, s, std::string(write ? "store to" : "load of") + " global bytes by " + core::describe_thread(b, t) +
                    " outside every buffer of the launch: " + why);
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
      char buf[64];
      std::snprintf(buf, sizeof buf, "[0x%llx, 0x%llx)", static_cast<unsigned long long>(lo),
                    static_cast<unsigned long long>(hi));
      raise(b, s, std::string(write ? "write/write" : "write/read") + " on global bytes " + buf +
                      " between blocks of one launch: " + (write ? "write" : "read") + " by " +
                      core::describe_thread(b, t) + " and a write by thread " + std::to_string(gw.thread) + " of " +
                      block_text(b, gw.block) + " (blocks of a launch are not ordered)");
      return;
    }
    if (write && !mine) it->second.push_back(GlobalWriter{s.linear_block, t, mask});
  }
}

}  // namespace

// ---------------------------------------------------------------- hooks

void begin_launch() {
  if (!g_any_global.load()) return;
  for (Shard& sh : g_shards) {
    std::lock_guard<std::mutex> lk(sh.m);
    sh.units.clear();
  }
  g_any_global.store(false);
}

void begin_block(Block& b) {
  State& s = state();
  const int n = b.nthreads;
  s.n = n;
  s.vc.assign(static_cast<std::size_t>(n) * n, 0u);
  s.history.resize(n);
  s.history_id.resize(n);
  s.fence_clock.resize(n);
  for (int t = 0; t < n; ++t) {
    clock_of(s, t)[t] = 1;
    s.history[t].assign(1, static_cast<std::uint8_t>(SyncKind::start));
    s.history_id[t].assign(1, 0);
    s.fence_clock[t].clear();
  }
  for (auto& v : s.bar_vc) v.assign(n, 0u);
  if (s.reset_bytes) std::memset(s.shadow.data(), 0xFF, (s.reset_bytes + 1) / 2 * sizeof(Granule));
  s.reset_bytes = 0;
  s.pool.clear();
  s.pool_free.clear();
  if (s.in_use_total) std::fill(s.in_use.begin(), s.in_use.end(), 0);
  s.in_use_total = 0;
  s.reported = false;
  s.seg.assign(n, 0);
  s.k.assign(n, 0);
  s.warps.assign((n + 31) / 32, WarpBanks{});
  s.warp_accesses = s.extra = 0;
  s.sites.clear();
  s.last_unit.assign(n, 0);
  s.last_written.assign(n, 0);
  s.last_read.assign(n, 0);
  s.linear_block = b.block_idx.x + static_cast<std::uint64_t>(b.grid_dim.x) *
                                       (b.block_idx.y + static_cast<std::uint64_t>(b.grid_dim.y) * b.block_idx.z);
}

void end_block(Block& b) {
  State& s = state();
  for (WarpBanks& wb : s.warps)
    for (const Segment& seg : wb.segs) flush_segment(s, seg);
  s.warps.clear();
  s.reset_bytes = std::max(b.used, b.dirty);
  std::lock_guard<std::mutex> lk(g_banks_mutex);
  auto& f = g_banks[b.launch->func];
  f.first += s.warp_accesses;
  f.second += s.extra;
  auto& sites = g_bank_sites[b.launch->func];
  for (const auto& [site, v] : s.sites) {
    sites[site].first += v.first;
    sites[site].second += v.second;
  }
}

void static_array(Block&, std::size_t off, std::size_t bytes) {
  State& s = state();
  std::memset(s.shadow.data() + off / 2, 0xFF, (bytes + 1) / 2 * sizeof(Granule));
}

void barrier_arrive(Block& b, int id, int t, bool sync) {
  State& s = state();
  join_into(s.bar_vc[id].data(), clock_of(s, t), s.n);
  tick(s, t, sync ? SyncKind::bar_sync : SyncKind::bar_arrive, id);
  lane_sync(s, b, t);
}

void barrier_complete(Block&, int id, const std::vector<int>& waiters, int completing_syncer) {
  State& s = state();
  const std::uint32_t* r = s.bar_vc[id].data();
  for (int w : waiters) join_into(clock_of(s, w), r, s.n);
  if (completing_syncer >= 0) join_into(clock_of(s, completing_syncer), r, s.n);
  std::fill(s.bar_vc[id].begin(), s.bar_vc[id].end(), 0u);
}

static void join_all(State& s, const int* ts, int count, SyncKind kind, const Block& b) {
  std::vector<std::uint32_t>& acc = s.scratch;
  acc.assign(s.n, 0u);
  for (int i = 0; i < count; ++i) join_into(acc.data(), clock_of(s, ts[i]), s.n);
  for (int i = 0; i < count; ++i) {
    std::memcpy(clock_of(s, ts[i]), acc.data(), sizeof(std::uint32_t) * s.n);
    tick(s, ts[i], kind, 0);
    lane_sync(s, b, ts[i]);
  }
}

void warp_sync(Block& b, int w, unsigned mask) {
  State& s = state();
  int ts[32], c = 0;
  for (int l = 0; l < 32; ++l)
    if (mask & (1u << l)) ts[c++] = w * 32 + l;
  join_all(s, ts, c, SyncKind::warp, b);
}

void group_sync(Block& b, int first, int count) {
  State& s = state();
  std::vector<int> ts(count);
  for (int i = 0; i < count; ++i) ts[i] = first + i;
  join_all(s, ts.data(), count, SyncKind::group, b);
}

void copy_issue(Block& b, int t, std::uint32_t unit) {
  State& s = state();
  if (s.reported) return;
  if (s.in_use[unit]) {
    raise(b, s, "cp.async by " + who(b, s, t, clock_of(s, t)[t]) + " into shared bytes " +
                    range(unit * 16, unit * 16 + 16) + ", which a wgmma of warpgroup " +
                    std::to_string(s.in_use_wg[unit]) + " still reads (before its covering wgmma.wait)");
    return;
  }
  write_granules(b, s, t, unit * 8, unit * 8 + 8, false, "cp.async issued", 0);
}

void copy_landed(Block& b, int t, std::uint32_t unit) {
  State& s = state();
  if (s.reported) return;
  write_granules(b, s, t, unit * 8, unit * 8 + 8, true, "cp.async landing",
                 static_cast<std::uint32_t>(s.fence_clock[t].size()));
}

void proxy_fence(Block&, int t) {
  State& s = state();
  s.fence_clock[t].push_back(clock_of(s, t)[t]);
}

void wgmma_reads(const std::uint32_t* begin, const std::uint32_t* end, const char* operand) {
  Block& b = core::block();
  State& s = state();
  const int t = b.current;
  // The operands are read when the first thread of the warpgroup issues the MMA (the others issue
  // without waiting): a write is ordered before the read only when it is ordered before every
  // thread of the warpgroup, so the reads take the meet of their clocks now.
  const int first = t / 128 * 128;
  s.meet.assign(clock_of(s, first), clock_of(s, first) + s.n);
  for (int i = 1; i < 128 && first + i < b.nthreads; ++i) {
    const std::uint32_t* c = clock_of(s, first + i);
    for (int u = 0; u < s.n; ++u) s.meet[u] = std::min(s.meet[u], c[u]);
  }
  const std::uint32_t* vt = s.meet.data();
  for (const std::uint32_t* p = begin; p != end; ++p) {
    const std::uint32_t unit = *p / 16;
    ++s.in_use[unit];
    s.in_use_wg[unit] = static_cast<std::uint8_t>(t / 128);
    ++s.in_use_total;
    if (s.reported) continue;
    for (std::size_t g = unit * 8; g < unit * 8 + 8; ++g) {
      const Granule& e = s.shadow[g];
      if (e.wt == kNone) continue;
      const auto& fc = s.fence_clock[e.wt];
      if (vt[e.wt] >= e.wc && e.wfence < fc.size() && fc[e.wfence] <= vt[e.wt]) continue;
      const std::string bytes = range(unit * 16, unit * 16 + 16);
      if (vt[e.wt] < e.wc) {
        raise(b, s, std::string("write/read on shared bytes ") + bytes + ": wgmma operand " + operand +
                        " of warpgroup " + std::to_string(t / 128) + " and a write by " + who(b, s, e.wt, e.wc) +
                        ", ordered by no barrier before the wgmma");
        break;
      }
      {
        raise(b, s, std::string("proxy fence missing: wgmma operand ") + operand + " of warpgroup " +
                        std::to_string(t / 128) + " reads shared bytes " + bytes + " written through the generic " +
                        "proxy by " + who(b, s, e.wt, e.wc) +
                        (e.wfence >= fc.size() ? ", which made no fence.proxy.async after the write"
                                               : ", whose fence.proxy.async after the write is not ordered before "
                                                 "the wgmma by a barrier"));
        break;
      }
    }
  }
}

void wgmma_done(const std::uint32_t* units, std::size_t n) {
  Block& b = core::block();
  State& s = state();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t unit = units[i] / 16;
    if (s.in_use[unit]) {
      --s.in_use[unit];
      --s.in_use_total;
    }
    if (!s.reported) read_granules(b, s, b.current, unit * 8, unit * 8 + 8, "wgmma operand read (at its wait)");
  }
}

// Set while the detector runs: inline library code it calls (std::string, say) may be the
// instrumented copy from a kernel translation unit; its accesses are the simulator's own, and
// checking them would recurse and take a held shard lock again.
thread_local bool tl_in_detector = false;

void access(const void* p, std::size_t n, bool write, const void* site) {
  Block* bp = core::tl_block;
  if (bp == nullptr || !bp->in_fiber || n == 0 || tl_in_detector) return;
  tl_in_detector = true;
  struct Leave {
    ~Leave() { tl_in_detector = false; }
  } leave;
  Block& b = *bp;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const auto w = reinterpret_cast<std::uintptr_t>(b.window);
  const int t = b.current;
  if (a - w >= core::kWindowBytes) {
    const core::ThreadState& th = b.threads[t];
    if (a - reinterpret_cast<std::uintptr_t>(th.stack_bottom) < th.stack_size) return;
    // The launch's body (its call wrapper holds the kernel parameters): parameter space.
    if (a - reinterpret_cast<std::uintptr_t>(b.launch->body) < sizeof(*b.launch->body)) return;
    if (b.aborted) return;
    State& s = state();
    if (!s.reported) global_access(b, s, t, a, n, write);
    return;
  }
  State& s = state();
  const std::size_t off = a - w;
  bank_access(s, t, off, n, site);
  if (s.reported || b.aborted) return;
  if (b.pending_total) {
    for (std::size_t u = off / 16; u <= (off + n - 1) / 16; ++u) {
      if (b.pending_unit[u] != 0) {
        const int issuer = b.pending_unit[u] - 1;
        raise(b, s, std::string(write ? "store to" : "load of") + " shared bytes " + range(off, off + n) + " by " +
                        who(b, s, t, clock_of(s, t)[t]) + ", which a pending cp.async of " +
                        who(b, s, issuer, clock_of(s, issuer)[issuer]) +
                        " will still write (before its covering cp.async wait)");
        return;
      }
    }
  }
  const std::size_t g0 = off / 2, g1 = (off + n + 1) / 2;
  if (write) {
    if (s.in_use_total) {
      for (std::size_t u = off / 16; u <= (off + n - 1) / 16; ++u) {
        if (s.in_use[u]) {
          raise(b, s, "store to shared bytes " + range(off, off + n) + " by " + who(b, s, t, clock_of(s, t)[t]) +
                          ", which a wgmma of warpgroup " + std::to_string(s.in_use_wg[u]) +
                          " still reads (before its covering wgmma.wait)");
          return;
        }
      }
    }
    write_granules(b, s, t, g0, g1, true, "store", static_cast<std::uint32_t>(s.fence_clock[t].size()));
  } else {
    read_granules(b, s, t, g0, g1, "load");
  }
}

}  // namespace vesk::sim::race

// ---------------------------------------------------------------- figures

namespace vesk::sim {

static std::string function_name(const void* f) {
  Dl_info info{};
  if (dladdr(f, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : info.dli_sname;
    std::free(d);
    return out;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", f);
  return buf;
}

bool observed_build() {
#if defined(VESK_OBSERVE)
  return true;
#else
  return false;
#endif
}

// Figures of one kernel with its access sites, most extra wavefronts first (the lock is held).
static BankFigures figures_of(const void* func) {
  BankFigures out{func, function_name(func), 0, 0, {}};
  auto it = race::g_banks.find(func);
  if (it == race::g_banks.end()) return out;
  out.warp_accesses = it->second.first;
  out.extra_wavefronts = it->second.second;
  for (const auto& [site, v] : race::g_bank_sites[func]) out.sites.push_back(BankSite{site, v.first, v.second});
  std::sort(out.sites.begin(), out.sites.end(), [](const BankSite& a, const BankSite& b) {
    return a.extra_wavefronts != b.extra_wavefronts ? a.extra_wavefronts > b.extra_wavefronts : a.site < b.site;
  });
  return out;
}

std::vector<BankFigures> bank_figures() {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  std::vector<BankFigures> out;
  for (const auto& entry : race::g_banks) out.push_back(figures_of(entry.first));
  return out;
}

BankFigures bank_figures(const void* func) {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  return figures_of(func);
}

void reset_bank_figures() {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  race::g_banks.clear();
  race::g_bank_sites.clear();
}

std::string site_source(const void* site) {
  Dl_info info{};
  if (site == nullptr || dladdr(site, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase == nullptr) return "?";
  // addr2line takes addresses of a position-independent object relative to its load address.
  const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
  std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(site) - 1;  // inside the call instruction
  if (header->e_type == ET_DYN) addr -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // Run addr2line on the object; the path comes from the loader, the address is a number.
  std::string object = info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
  std::string cmd = "addr2line -e '";
  for (char c : object) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
  char hex[32];
  std::snprintf(hex, sizeof hex, "' 0x%llx 2>/dev/null", static_cast<unsigned long long>(addr));
  cmd += hex;
  std::string line;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) line = buf;
    pclose(pipe);
  }
  if (const std::size_t cut = line.find_first_of(" \n"); cut != std::string::npos) line.resize(cut);  // " (discriminator N)"
  // Paths relative to the source tree when the line is one of it.
  if (const std::size_t at = line.find("/vesk_mla/"); at != std::string::npos) line = line.substr(at + 1);
  else if (const std::size_t at2 = line.find("/tests/"); at2 != std::string::npos) line = line.substr(at2 + 1);
  return line.empty() || line.rfind("??", 0) == 0 ? "?" : line;
}

std::string bank_report() {
  std::string out;
  for (const BankFigures& f : bank_figures()) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "warp accesses %llu, extra wavefronts %llu (%.3f per access): ",
                  static_cast<unsigned long long>(f.warp_accesses), static_cast<unsigned long long>(f.extra_wavefronts),
                  f.warp_accesses ? static_cast<double>(f.extra_wavefronts) / f.warp_accesses : 0.0);
    out += "vesk-sim banks: " + std::string(buf) + f.name + "\n";
    // Where the extra wavefronts come from: the sites with most of them, by source line.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_line;
    for (const BankSite& site : f.sites) {
      auto& v = by_line[site_source(site.site)];
      v.first += site.warp_accesses;
      v.second += site.extra_wavefronts;
    }
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> lines(by_line.begin(), by_line.end());
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    for (std::size_t i = 0; i < lines.size() && i < 8 && lines[i].second.second > 0; ++i) {
      std::snprintf(buf, sizeof buf, "  %10llu extra in %8llu accesses at ",
                    static_cast<unsigned long long>(lines[i].second.second),
                    static_cast<unsigned long long>(lines[i].second.first));
      out += "vesk-sim banks: " + std::string(buf) + lines[i].first + "\n";
    }
  }
  return out;
}

namespace {
struct ExitReport {
  ~ExitReport() {
    const char* e = std::getenv("VESK_SIM_BANKS");
    if (e != nullptr && *e != '\0' && *e != '0') std::fputs(bank_report().c_str(), stderr);
  }
} g_exit_report;
}  // namespace

}  // namespace vesk::sim
