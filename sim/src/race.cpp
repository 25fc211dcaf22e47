// Happens-before race detector and proxy-fence tracking of the observed-access flavour (see
// race.h): the hooks of the block's synchronisation and the entry of every observed access.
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
#include "race.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "race_state.h"
#include "text.h"

namespace vesk::sim::race {

namespace {
thread_local State* tl_state = nullptr;
}  // namespace

State& state() {
  if (tl_state == nullptr) {
    tl_state = new State();  // one per worker, lives as long as the worker
    std::memset(tl_state->shadow.data(), 0xFF, tl_state->shadow.size() * sizeof(Granule));
    tl_state->reset_bytes = 0;
  }
  return *tl_state;
}

namespace {
std::string sync_name(const State& s, int t, std::uint32_t clock);
}  // namespace

std::string who(const Block& b, const State& s, int t, std::uint32_t clock) {
  if (t >= s.n)  // an mbarrier's clock entry: a TMA write that landed in phase clock - 1
    return "a copy (TMA, or cp.async with a noinc arrival) completing on " +
           core::mbarrier_name(b, t - s.n) + " in its phase " + std::to_string(clock - 1);
  return core::thread_name(b, t) + " (last barrier passed: " + sync_name(s, t, clock) + ")";
}

void raise(Block& b, State& s, const std::string& what) {
  if (s.reported) return;
  s.reported = true;
  core::record_report("race: " + what, true, true);
  b.aborted = true;
  b.launch->failed.store(true, std::memory_order_relaxed);
}

namespace {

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
    case SyncKind::start:
      return "none since the block started";
    case SyncKind::bar_sync:
      return id == 0 ? "__syncthreads (bar.sync 0)" : "bar.sync " + std::to_string(id);
    case SyncKind::bar_arrive:
      return "bar.arrive " + std::to_string(id);
    case SyncKind::warp:
      return "a warp shuffle/__syncwarp";
    case SyncKind::group:
      return "a warpgroup collective (wgmma)";
    case SyncKind::mbar_arrive:
      return "an arrive on mbarrier " + std::to_string(id);
    case SyncKind::mbar_wait:
      return "a wait on mbarrier " + std::to_string(id);
    case SyncKind::mbar_wait_none:
      return "a wait on mbarrier " + std::to_string(id) +
             " that observed no completed phase (the parity of the phase before the first)";
  }
  return "?";
}

std::uint32_t pool_get(State& s) {
  if (!s.pool_free.empty()) {
    const std::uint32_t i = s.pool_free.back();
    s.pool_free.pop_back();
    std::fill(s.pool[i].begin(), s.pool[i].end(), 0u);
    return i;
  }
  s.pool.emplace_back(s.w, 0u);
  return static_cast<std::uint32_t>(s.pool.size() - 1);
}

// Reports two unordered accesses to granules [g0, g1): `kinds` ("write/read", ...), the later
// access (`what` by thread t at clock ct) and the earlier one (`earlier` by thread u at clock uc).
void raise_unordered(Block& b, State& s, const char* kinds, std::size_t g0, std::size_t g1,
                     const char* what, int t, std::uint32_t ct, const char* earlier, int u,
                     std::uint32_t uc) {
  std::string cause;
  if (u >= s.n) {  // a TMA write, published by its mbarrier's phase
    const std::uint32_t seen = clock_of(s, t)[u];
    cause = seen == 0 ? "; thread " + std::to_string(t) +
                            " observed no phase of that mbarrier (no wait on it before the access, "
                            "or one with the "
                            "parity of the phase before the first)"
                      : "; thread " + std::to_string(t) + " observed only its phase " +
                            std::to_string(seen - 1) +
                            " (a wait with the wrong parity, or on an earlier phase)";
  } else if (uc >= 1 && uc <= s.history[u].size() &&
             static_cast<SyncKind>(s.history[u][uc - 1]) == SyncKind::mbar_arrive) {
    cause = "; thread " + std::to_string(u) + " had arrived on mbarrier " +
            std::to_string(s.history_id[u][uc - 1]) + " before its " + earlier +
            " (the stage was released before its last " + earlier + ")";
  } else if (s.tma_barrier >= 0) {
    // The copy refills bytes the thread accessed before the copy's phase: name what the thread
    // had observed of the copy's barrier.
    const std::uint32_t seen = clock_of(s, u)[s.n + s.tma_barrier];
    const std::uint32_t phase = b.mbarriers[s.tma_barrier].phase;
    if (seen == 0)
      cause = "; thread " + std::to_string(u) + " has observed no phase of mbarrier " +
              std::to_string(s.tma_barrier) + ", on which this copy completes: its " + earlier +
              " came before any wait on it (a missing wait, or the wrong parity)";
    else if (seen <= phase)
      cause = "; thread " + std::to_string(u) + " has observed phase " + std::to_string(seen - 1) +
              " of mbarrier " + std::to_string(s.tma_barrier) +
              ", while this copy completes its phase " + std::to_string(phase) + ": its " +
              earlier + " of the stage came before that phase (a wait with the wrong parity, " +
              "whose phase bit was not flipped, returns on an earlier phase)";
  }
  raise(b, s,
        std::string(kinds) + " on shared bytes " + core::byte_range(2 * g0, 2 * g1) + ": " + what +
            " by " + who(b, s, t, ct) + " and an earlier " + earlier + " by " + who(b, s, u, uc) +
            ", ordered by no barrier" + cause);
}

// Checks (and, when `record`, records) a write by thread t to granules [g0, g1). Returns false on a
// race.
bool write_granules(Block& b, State& s, int t, std::size_t g0, std::size_t g1, bool record,
                    const char* what, std::uint32_t fences) {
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
      for (int u = 0; u < s.w; ++u) {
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

}  // namespace

void begin_block(Block& b) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  const int n = b.nthreads;
  s.n = n;
  s.w = n + kMbarrierSlots;
  s.vc.assign(static_cast<std::size_t>(n) * s.w, 0u);
  s.history.resize(n);
  s.history_id.resize(n);
  s.fence_clock.resize(n);
  for (int t = 0; t < n; ++t) {
    clock_of(s, t)[t] = 1;
    s.history[t].assign(1, static_cast<std::uint8_t>(SyncKind::start));
    s.history_id[t].assign(1, 0);
    s.fence_clock[t].clear();
  }
  for (auto& v : s.bar_vc) v.assign(s.w, 0u);
  s.mbar_released.clear();
  s.mbar_completed.clear();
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
  s.linear_block = b.block_idx.x +
                   static_cast<std::uint64_t>(b.grid_dim.x) *
                       (b.block_idx.y + static_cast<std::uint64_t>(b.grid_dim.y) * b.block_idx.z);
}

void end_block(Block& b) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  flush_banks(s, b);
  s.reset_bytes = std::max(b.used, b.dirty);
}

void static_array(Block&, std::size_t off, std::size_t bytes) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  std::memset(s.shadow.data() + off / 2, 0xFF, (bytes + 1) / 2 * sizeof(Granule));
}

void barrier_arrive(Block& b, int id, int t, bool sync) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  join_into(s.bar_vc[id].data(), clock_of(s, t), s.w);
  tick(s, t, sync ? SyncKind::bar_sync : SyncKind::bar_arrive, id);
  lane_sync(s, b, t);
}

void barrier_complete(Block&, int id, const std::vector<int>& waiters, int completing_syncer) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  const std::uint32_t* r = s.bar_vc[id].data();
  for (int w : waiters) join_into(clock_of(s, w), r, s.w);
  if (completing_syncer >= 0) join_into(clock_of(s, completing_syncer), r, s.w);
  std::fill(s.bar_vc[id].begin(), s.bar_vc[id].end(), 0u);
}

static void join_all(State& s, const int* ts, int count, SyncKind kind, const Block& b) {
  std::vector<std::uint32_t>& acc = s.scratch;
  acc.assign(s.w, 0u);
  for (int i = 0; i < count; ++i) join_into(acc.data(), clock_of(s, ts[i]), s.w);
  for (int i = 0; i < count; ++i) {
    std::memcpy(clock_of(s, ts[i]), acc.data(), sizeof(std::uint32_t) * s.w);
    tick(s, ts[i], kind, 0);
    lane_sync(s, b, ts[i]);
  }
}

void warp_sync(Block& b, int w, unsigned mask) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  int ts[32], c = 0;
  for (int l = 0; l < 32; ++l)
    if (mask & (1u << l)) ts[c++] = w * 32 + l;
  join_all(s, ts, c, SyncKind::warp, b);
}

void group_sync(Block& b, int first, int count) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  std::vector<int> ts(count);
  for (int i = 0; i < count; ++i) ts[i] = first + i;
  join_all(s, ts.data(), count, SyncKind::group, b);
}

void copy_issue(Block& b, int t, std::uint32_t unit) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (s.reported) return;
  if (s.in_use[unit]) {
    raise(b, s,
          "cp.async by " + who(b, s, t, clock_of(s, t)[t]) + " into shared bytes " +
              core::byte_range(unit * 16, unit * 16 + 16) + ", which a wgmma of warpgroup " +
              std::to_string(s.in_use_wg[unit]) + " still reads (before its covering wgmma.wait)");
    return;
  }
  write_granules(b, s, t, unit * 8, unit * 8 + 8, false, "cp.async issued", 0);
}

namespace {
// Granules [g0, g1) written by mbarrier `index`'s clock entry in its current phase: a copy that
// completes on the barrier, ordered before the threads that observe the phase.
void record_mbarrier_write(Block& b, State& s, int index, std::size_t g0, std::size_t g1) {
  const auto writer = static_cast<std::uint16_t>(s.n + index);
  const std::uint32_t clock = b.mbarriers[index].phase + 1;
  for (std::size_t g = g0; g < g1; ++g) {
    Granule& e = s.shadow[g];
    if (e.rt == kShared) s.pool_free.push_back(e.rc);
    e.rt = kNone;
    e.wt = writer;
    e.wc = clock;
    e.wfence = 0;
  }
}
}  // namespace

void copy_landed(Block& b, int t, std::uint32_t unit, int mbarrier) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (s.reported) return;
  if (mbarrier >= 0) {  // checked at issue; no access touched the pending destination since
    record_mbarrier_write(b, s, mbarrier, unit * 8, unit * 8 + 8);
    return;
  }
  write_granules(b, s, t, unit * 8, unit * 8 + 8, true, "cp.async landing",
                 static_cast<std::uint32_t>(s.fence_clock[t].size()));
}

void proxy_fence(Block&, int t) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  s.fence_clock[t].push_back(clock_of(s, t)[t]);
}

void wgmma_reads(const std::uint32_t* begin, const std::uint32_t* end, const char* operand) {
  VESK_SIM_OWN_CODE();
  Block& b = core::block();
  State& s = state();
  const int t = b.current;
  // The operands are read when the first thread of the warpgroup issues the MMA (the others issue
  // without waiting): a write is ordered before the read only when it is ordered before every
  // thread of the warpgroup, so the reads take the meet of their clocks now.
  const int first = t / 128 * 128;
  s.meet.assign(clock_of(s, first), clock_of(s, first) + s.w);
  for (int i = 1; i < 128 && first + i < b.nthreads; ++i) {
    const std::uint32_t* c = clock_of(s, first + i);
    for (int u = 0; u < s.w; ++u) s.meet[u] = std::min(s.meet[u], c[u]);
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
      const std::string bytes = core::byte_range(unit * 16, unit * 16 + 16);
      if (e.wt >= s.n) {
        // A copy completed on an mbarrier (TMA: the async proxy; cp.async tracked by noinc, which
        // no thread can fence): complete once its phase completed, so the issuing thread's
        // observation of that phase orders it before the read.
        if (clock_of(s, t)[e.wt] >= e.wc) continue;
        raise(b, s,
              std::string("write/read on shared bytes ") + bytes + ": wgmma operand " + operand +
                  " of warpgroup " + std::to_string(t / 128) + " and " + who(b, s, e.wt, e.wc) +
                  ", whose phase the issuing thread did not observe before the wgmma (a wait on "
                  "that phase of the full barrier is missing or used the wrong parity)");
        break;
      }
      const auto& fc = s.fence_clock[e.wt];
      if (vt[e.wt] >= e.wc && e.wfence < fc.size() && fc[e.wfence] <= vt[e.wt]) continue;
      if (vt[e.wt] < e.wc) {
        raise(b, s,
              std::string("write/read on shared bytes ") + bytes + ": wgmma operand " + operand +
                  " of warpgroup " + std::to_string(t / 128) + " and a write by " +
                  who(b, s, e.wt, e.wc) + ", ordered by no barrier before the wgmma");
        break;
      }
      {
        raise(b, s,
              std::string("proxy fence missing: wgmma operand ") + operand + " of warpgroup " +
                  std::to_string(t / 128) + " reads shared bytes " + bytes +
                  " written through the generic " + "proxy by " + who(b, s, e.wt, e.wc) +
                  (e.wfence >= fc.size()
                       ? ", which made no fence.proxy.async after the write"
                       : ", whose fence.proxy.async after the write is not ordered before "
                         "the wgmma by a barrier"));
        break;
      }
    }
  }
}

void wgmma_done(const std::uint32_t* units, std::size_t n) {
  VESK_SIM_OWN_CODE();
  Block& b = core::block();
  State& s = state();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t unit = units[i] / 16;
    if (s.in_use[unit]) {
      --s.in_use[unit];
      --s.in_use_total;
    }
    if (!s.reported)
      read_granules(b, s, b.current, unit * 8, unit * 8 + 8, "wgmma operand read (at its wait)");
  }
}

namespace {
std::vector<std::uint32_t>& mbarrier_clock(std::vector<std::vector<std::uint32_t>>& v, int index,
                                           int width) {
  if (v.size() <= static_cast<std::size_t>(index)) v.resize(index + 1);
  if (v[index].empty()) v[index].assign(width, 0u);
  return v[index];
}
}  // namespace

void mbarrier_init(Block& b, int index) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (index >= kMbarrierSlots)
    b.fail(core::mbarrier_name(b, index) + ": the race detector follows at most " +
           std::to_string(kMbarrierSlots) + " mbarriers per block");
  mbarrier_clock(s.mbar_released, index, s.w);
  mbarrier_clock(s.mbar_completed, index, s.w);
}

void mbarrier_arrive(Block& b, int index, int t) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  join_into(mbarrier_clock(s.mbar_released, index, s.w).data(), clock_of(s, t), s.w);
  tick(s, t, SyncKind::mbar_arrive, index);
  lane_sync(s, b, t);
}

void mbarrier_complete(Block& b, int index) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  std::vector<std::uint32_t>& done = mbarrier_clock(s.mbar_completed, index, s.w);
  done = mbarrier_clock(s.mbar_released, index, s.w);
  done[s.n + index] = b.mbarriers[index].phase;  // phases completed, this one included
}

void mbarrier_acquire(Block& b, int index, int t, std::int64_t observed) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (observed >= 0)  // else the phase before the first: nothing to acquire
    join_into(clock_of(s, t), mbarrier_clock(s.mbar_completed, index, s.w).data(), s.w);
  tick(s, t, observed >= 0 ? SyncKind::mbar_wait : SyncKind::mbar_wait_none, index);
  lane_sync(s, b, t);
}

void tma_issue(Block& b, int t, int index, std::uint32_t dst, std::uint32_t bytes) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (s.reported) return;
  const std::string what = "cp.async.bulk.tensor onto " + core::mbarrier_name(b, index);
  for (std::uint32_t u = dst / 16; u < (dst + bytes) / 16; ++u) {
    if (s.in_use[u]) {
      raise(b, s,
            what + " by " + who(b, s, t, clock_of(s, t)[t]) + " writes shared bytes " +
                core::byte_range(u * 16, u * 16 + 16) + ", which a wgmma of warpgroup " +
                std::to_string(s.in_use_wg[u]) +
                " still reads (issued, not yet covered by its wgmma.wait)");
      return;
    }
  }
  const std::uint32_t* vt = clock_of(s, t);
  for (std::size_t g = dst / 2; g < (dst + bytes) / 2; ++g) {
    const Granule& e = s.shadow[g];
    if (e.wt == kNone || e.wt >= s.n || vt[e.wt] < e.wc) continue;  // unordered: below
    const auto& fc = s.fence_clock[e.wt];
    if (e.wfence < fc.size() && fc[e.wfence] <= vt[e.wt]) continue;
    raise(b, s,
          "proxy fence missing: " + what + " by " + who(b, s, t, vt[t]) +
              " overwrites shared bytes " + core::byte_range(2 * g, 2 * g + 2) +
              " written through the generic proxy by " + who(b, s, e.wt, e.wc) +
              " without a fence.proxy.async ordered before the copy");
    return;
  }
  s.tma_barrier = index;  // names the copy's barrier in a conflict's cause
  write_granules(b, s, t, dst / 2, (dst + bytes) / 2, false, what.c_str(), 0);
  s.tma_barrier = -1;
}

void tma_landed(Block& b, int index, std::uint32_t dst, std::uint32_t bytes) {
  VESK_SIM_OWN_CODE();
  State& s = state();
  if (!s.reported) record_mbarrier_write(b, s, index, dst / 2, (dst + bytes) / 2);
}

thread_local bool tl_own_code = false;

void access(const void* p, std::size_t n, bool write, const void* site) {
  Block* bp = core::tl_block;
  // The simulator's own accesses (also those of this function, which would recurse and take a
  // held shard lock again) are not the kernel's.
  if (bp == nullptr || !bp->in_fiber || n == 0 || tl_own_code) return;
  VESK_SIM_OWN_CODE();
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
        raise(b, s,
              std::string(write ? "store to" : "load of") + " shared bytes " +
                  core::byte_range(off, off + n) + " by " + who(b, s, t, clock_of(s, t)[t]) +
                  ", which a pending cp.async of " +
                  who(b, s, issuer, clock_of(s, issuer)[issuer]) +
                  " will still write (before its covering cp.async wait)");
        return;
      }
    }
  }
  if (b.tma_pending_total) {
    for (std::size_t u = off / 16; u <= (off + n - 1) / 16; ++u) {
      if (b.tma_pending[u] != 0) {
        const int index = b.tma_pending[u] - 1;
        raise(b, s,
              std::string(write ? "store to" : "load of") + " shared bytes " +
                  core::byte_range(off, off + n) + " by " + who(b, s, t, clock_of(s, t)[t]) +
                  ", which a TMA transfer in flight onto " + core::mbarrier_name(b, index) +
                  " (in its phase " + std::to_string(b.mbarriers[index].phase) +
                  ") will still write: the access comes before that phase completed " +
                  (clock_of(s, t)[s.n + index] == b.mbarriers[index].phase
                       ? "(the access waited for the phase before: a missing expect_tx, or one "
                         "made after the arrival, lets a phase complete without its copy)"
                       : "(a wait on the full barrier is missing or used the wrong parity)"));
        return;
      }
    }
  }
  const std::size_t g0 = off / 2, g1 = (off + n + 1) / 2;
  if (write) {
    if (s.in_use_total) {
      for (std::size_t u = off / 16; u <= (off + n - 1) / 16; ++u) {
        if (s.in_use[u]) {
          raise(b, s,
                "store to shared bytes " + core::byte_range(off, off + n) + " by " +
                    who(b, s, t, clock_of(s, t)[t]) + ", which a wgmma of warpgroup " +
                    std::to_string(s.in_use_wg[u]) +
                    " still reads (before its covering wgmma.wait)");
          return;
        }
      }
    }
    write_granules(b, s, t, g0, g1, true, "store",
                   static_cast<std::uint32_t>(s.fence_clock[t].size()));
  } else {
    read_granules(b, s, t, g0, g1, "load");
  }
}

}  // namespace vesk::sim::race
