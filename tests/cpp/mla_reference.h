// Test support for the attention tests: a float64 reference of paged MLA decode over folded
// query rows, and a batch fixture (queries, paged cache, page table, scheduler plan, guarded
// outputs) that fills Vesk_fwd_mla_params through the shared record fill and runs on the
// simulated device, through the dense entries or as sparse attention over its keys' slots.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_mla/params.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

namespace mla_test {

constexpr int kHeadDim = vesk::config::kHeadSize;
constexpr int kHeadDimV = vesk::config::kHeadSizeV;
using vesk::config::kPageBlockSize;
constexpr int kGuardRows = 3;       // extra output rows per sequence, never to be written
constexpr int kGuardFloats = 4096;  // tail guard behind softmax_lse and the accumulators
constexpr float kSentinel = -12345.f;

// Unit roundoff of the output element type: P and the output are rounded to it.
template <class Element>
constexpr double unit_roundoff() {
  return std::is_same_v<Element, cutlass::half_t> ? std::ldexp(1.0, -11) : std::ldexp(1.0, -8);
}

// Float32 log-sum-exp: 128 ulps of max(1, |lse|) cover the 576-term float dot products, the
// float sums over the keys and the log2/exp2 approximations.
inline double lse_tolerance(double ref) {
  return std::ldexp(1.0, -16) * std::max(1.0, std::fabs(ref));
}

enum class Pages { shuffled, repeated };

struct Config {
  std::string name;
  bool causal;
  std::vector<int> seqlens;
  int query_len;   // unfolded query positions
  int num_groups;  // query heads per key head, folded into the rows
  int num_heads;   // key heads
  int num_parts;   // scheduler parts
  Pages pages = Pages::shuffled;
  double scale = 0.125;
  uint32_t seed = 1;
  bool fp8_cache = false;  // the kernels read the FP8 rows of cache8; `cache` holds their values
};

using vesk_test::e4m3_value;

// Result of one float64 attention row.
struct RefRow {
  std::vector<double> out;
  double lse;
  bool empty;
};

template <class Element>
struct Batch {
  Config cfg;
  int batch = 0, seqlen_q = 0, heads = 0, max_blocks = 0, num_pages = 0;
  std::vector<int> seqlens;
  std::vector<Element> q;      // [batch][seqlen_q][heads][576], folded rows
  std::vector<Element> cache;  // [num_pages][64][heads][576]
  // With cfg.fp8_cache: [num_pages][64][heads][656] FP8 rows, and `cache` holds the values the
  // kernel computes from them: Element(float(e4m3 x scale)) (one rounding of the exact product),
  // rope bfloat16 rounded to Element.
  std::vector<uint8_t> cache8;
  std::vector<int> block_table;
  std::vector<int> metadata, num_splits;  // scheduler plan
  std::vector<Element> out;               // [batch][seqlen_q + kGuardRows][heads][512]
  std::vector<float> lse, lse_accum, out_accum;
  int64_t out_batch_stride = 0;
  int slot_shift = 0;  // num_splits entries are offset by this; the accumulator pointers compensate

  explicit Batch(const Config& c) : cfg(c) {
    batch = int(c.seqlens.size());
    seqlen_q = c.query_len * c.num_groups;
    heads = c.num_heads;
    seqlens = c.seqlens;
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> uni(-1.f, 1.f);
    const Element nan = Element(std::numeric_limits<float>::quiet_NaN());

    q.resize(size_t(batch) * seqlen_q * heads * kHeadDim);
    for (auto& x : q) x = Element(uni(rng));

    // Page table: every used tile gets a page; `repeated` points some tiles at pages already
    // used elsewhere. Three further pages are never referenced. Unused entries are invalid.
    for (int len : seqlens)
      max_blocks = std::max(max_blocks, (len + kPageBlockSize - 1) / kPageBlockSize);
    max_blocks += 1;
    int needed = 0;
    for (int len : seqlens) needed += (len + kPageBlockSize - 1) / kPageBlockSize;
    num_pages = needed + 3;
    std::vector<int> perm(num_pages);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    block_table.assign(size_t(batch) * max_blocks, 1 << 28);
    std::vector<int> rows_used(num_pages, 0);
    int next = 0;
    for (int b = 0; b < batch; ++b) {
      const int nb = (seqlens[b] + kPageBlockSize - 1) / kPageBlockSize;
      for (int n = 0; n < nb; ++n) {
        int page = perm[next++];
        if (c.pages == Pages::repeated && (n % 3 == 1 || (b > 0 && n == 0)))
          page = perm[0];  // sequence 0's first page
        block_table[size_t(b) * max_blocks + n] = page;
        rows_used[page] =
            std::max(rows_used[page], std::min(kPageBlockSize, seqlens[b] - n * kPageBlockSize));
      }
    }
    // Rows no sequence uses (past a length, or in unreferenced pages) hold NaN.
    cache.assign(size_t(num_pages) * kPageBlockSize * heads * kHeadDim, nan);
    if (c.fp8_cache) {
      fill_fp8(rows_used, rng);
    } else {
      for (int page = 0; page < num_pages; ++page)
        for (int r = 0; r < rows_used[page]; ++r)
          for (int h = 0; h < heads; ++h)
            for (int d = 0; d < kHeadDim; ++d)
              cache[((size_t(page) * kPageBlockSize + r) * heads + h) * kHeadDim + d] =
                  Element(uni(rng));
    }

    plan(c.num_parts);
    out_batch_stride = int64_t(seqlen_q + kGuardRows) * heads * kHeadDimV;
    out.assign(size_t(batch) * out_batch_stride, Element(kSentinel));
    lse.assign(size_t(batch) * heads * seqlen_q + kGuardFloats, kSentinel);
    const size_t slots = size_t(batch) + cfg.num_parts;
    lse_accum.assign(slots * heads * seqlen_q + kGuardFloats, kSentinel);
    out_accum.assign(slots * heads * seqlen_q * kHeadDimV + kGuardFloats, kSentinel);
  }

  // FP8 rows of the used rows: random e4m3 codes (every finite one, subnormals included), group
  // scales near 1/256 with full float mantissas, bfloat16 rope; every fifth row (3, 8, ...) has
  // an all-zero group 1 with scale 1, as producers write a group of zeros. Unused rows are all 0xFF
  // bytes: NaN codes, NaN scales and NaN rope.
  void fill_fp8(const std::vector<int>& rows_used, std::mt19937& rng) {
    constexpr int kRow = vesk::config::kFp8RowBytes;
    std::uniform_int_distribution<int> code(0, 253);
    std::uniform_real_distribution<float> uni(-1.f, 1.f), mantissa(0.5f, 1.f);
    cache8.assign(size_t(num_pages) * kPageBlockSize * heads * kRow, 0xFF);
    for (int page = 0; page < num_pages; ++page)
      for (int r = 0; r < rows_used[page]; ++r)
        for (int h = 0; h < heads; ++h) {
          const size_t row = (size_t(page) * kPageBlockSize + r) * heads + h;
          uint8_t* bytes = cache8.data() + row * kRow;
          Element* values = cache.data() + row * kHeadDim;
          for (int g = 0; g < vesk::config::kHeadSizeV / vesk::config::kFp8GroupSize; ++g) {
            const bool zero_group = g == 1 && r % 5 == 3;
            const float scale = zero_group ? 1.f : std::ldexp(mantissa(rng), -8);
            std::memcpy(bytes + vesk::config::kFp8ScalesOffset + 4 * g, &scale, 4);
            for (int d = g * vesk::config::kFp8GroupSize; d < (g + 1) * vesk::config::kFp8GroupSize;
                 ++d) {
              int x = zero_group ? 0 : code(rng);
              if (x >= 0x7F) ++x;  // skip the NaN code 0x7F (and 0xFF: x <= 254)
              bytes[d] = uint8_t(x);
              values[d] = Element(static_cast<float>(e4m3_value(bytes[d]) * double(scale)));
            }
          }
          for (int d = kHeadDimV; d < kHeadDim; ++d) {
            const cutlass::bfloat16_t rope(uni(rng));
            std::memcpy(bytes + vesk::config::kFp8RopeOffset + 2 * (d - kHeadDimV), &rope, 2);
            values[d] = Element(float(rope));
          }
        }
  }

  // Gives group g of FP8 row `row` (index into cache8 / kHeadDim rows of cache) a new scale, and
  // zero codes when `zero`, keeping `cache` the row's dequantised values.
  void set_fp8_group(size_t row, int g, float scale, bool zero) {
    uint8_t* bytes = cache8.data() + row * vesk::config::kFp8RowBytes;
    std::memcpy(bytes + vesk::config::kFp8ScalesOffset + 4 * g, &scale, 4);
    for (int d = g * vesk::config::kFp8GroupSize; d < (g + 1) * vesk::config::kFp8GroupSize; ++d) {
      if (zero) bytes[d] = 0;
      cache[row * kHeadDim + d] = Element(static_cast<float>(e4m3_value(bytes[d]) * double(scale)));
    }
  }

  // Runs the scheduler on the simulated device.
  void plan(int parts) {
    metadata.assign(size_t(parts) * TileSchedulerMetaDataSize, 0);
    num_splits.assign(batch + 1, 0);
    Mla_metadata_params mp = vesk::launch::make_scheduler_record(
        seqlens.data(), batch, metadata.data(), num_splits.data(), parts);
    get_mla_metadata_func(mp, nullptr);
  }

  Element* out_row(int b, int i, int h) {
    return out.data() + b * out_batch_stride + (int64_t(i) * heads + h) * kHeadDimV;
  }
  double q_at(int b, int i, int h, int d) const {
    return double(float(q[((size_t(b) * seqlen_q + i) * heads + h) * kHeadDim + d]));
  }
  const Element* key(int b, int h, int j) const {
    const int page = block_table[size_t(b) * max_blocks + j / kPageBlockSize];
    return cache.data() +
           ((size_t(page) * kPageBlockSize + j % kPageBlockSize) * heads + h) * kHeadDim;
  }
  // Last key position that folded row i may see.
  int last_visible(int b, int i) const {
    return cfg.causal ? seqlens[b] - 1 - (seqlen_q - 1 - i) / cfg.num_groups : seqlens[b] - 1;
  }

  // Unnormalised float64 attention of one row over a key range: running maximum m, sum of
  // exp(s - m) and the exp-weighted sum of value rows. Empty when the range holds no visible key.
  struct Partial {
    double m = -std::numeric_limits<double>::infinity();
    double sum = 0;
    std::vector<double> acc = std::vector<double>(kHeadDimV, 0.0);
    bool empty = true;
  };

  // float64 attention of folded row i over keys [begin, end) (and the causal limit).
  RefRow reference(int b, int h, int i, int begin, int end) const {
    return finish(partial(b, h, i, begin, end));
  }

  // References of every folded row of (b, h): the whole row and each piece of `pieces`. Rows
  // are processed together key by key (each key row is read once per range, not once per query
  // row). When the pieces tile [0, seqlen) exactly, the whole row is merged from the pieces'
  // float64 partials (exact up to float64 rounding) instead of a second pass over the keys.
  struct RowRefs {
    RefRow whole;
    std::vector<RefRow> pieces;
  };
  std::vector<RowRefs> references(int b, int h,
                                  const std::vector<std::pair<int, int>>& pieces) const {
    convert();
    bool tiles = !pieces.empty() && pieces.front().first == 0 && pieces.back().second == seqlens[b];
    for (size_t k = 1; k < pieces.size(); ++k)
      tiles = tiles && pieces[k].first == pieces[k - 1].second;
    std::vector<std::pair<int, int>> ranges = pieces;
    if (!tiles) ranges.emplace_back(0, seqlens[b]);

    // Scores of row i against keys 0 .. visible[i] - 1.
    std::vector<int> visible(seqlen_q);
    int most = 0;
    for (int i = 0; i < seqlen_q; ++i)
      most = std::max(most, visible[i] = std::max(0, std::min(seqlens[b], last_visible(b, i) + 1)));
    std::vector<double> s(size_t(seqlen_q) * most);
    for (int j = 0; j < most; ++j) {
      const float* k = key_f(b, h, j);
      for (int i = 0; i < seqlen_q; ++i) {
        if (j >= visible[i]) continue;
        const double* qr = qd.data() + ((size_t(b) * seqlen_q + i) * heads + h) * kHeadDim;
        double part[4] = {0, 0, 0, 0};
        for (int d = 0; d < kHeadDim; d += 4)
          for (int x = 0; x < 4; ++x) part[x] += qr[d + x] * double(k[d + x]);
        s[size_t(i) * most + j] = cfg.scale * ((part[0] + part[1]) + (part[2] + part[3]));
      }
    }

    std::vector<std::vector<Partial>> parts(ranges.size(), std::vector<Partial>(seqlen_q));
    for (size_t r = 0; r < ranges.size(); ++r) {
      std::vector<Partial>& pr = parts[r];
      const int begin = ranges[r].first;
      for (int i = 0; i < seqlen_q; ++i)
        for (int j = begin; j < std::min(ranges[r].second, visible[i]); ++j) {
          pr[i].m = std::max(pr[i].m, s[size_t(i) * most + j]);
          pr[i].empty = false;
        }
      for (int j = begin; j < std::min(ranges[r].second, most); ++j) {
        const float* v = key_f(b, h, j);
        for (int i = 0; i < seqlen_q; ++i) {
          if (j >= visible[i]) continue;
          const double e = std::exp(s[size_t(i) * most + j] - pr[i].m);
          pr[i].sum += e;
          double* acc = pr[i].acc.data();
          for (int d = 0; d < kHeadDimV; ++d) acc[d] += e * double(v[d]);
        }
      }
    }

    std::vector<RowRefs> out(seqlen_q);
    for (int i = 0; i < seqlen_q; ++i) {
      for (size_t k = 0; k < pieces.size(); ++k) out[i].pieces.push_back(finish(parts[k][i]));
      if (!tiles) {
        out[i].whole = finish(parts.back()[i]);
        continue;
      }
      Partial whole;
      for (size_t k = 0; k < pieces.size(); ++k)
        if (!parts[k][i].empty) whole.m = std::max(whole.m, parts[k][i].m);
      for (size_t k = 0; k < pieces.size(); ++k) {
        const Partial& p = parts[k][i];
        if (p.empty) continue;
        const double w = std::exp(p.m - whole.m);
        whole.sum += w * p.sum;
        for (int d = 0; d < kHeadDimV; ++d) whole.acc[d] += w * p.acc[d];
        whole.empty = false;
      }
      out[i].whole = finish(whole);
    }
    return out;
  }

  // One row over keys [begin, end), key by key (the plain form of the above).
  Partial partial(int b, int h, int i, int begin, int end) const {
    convert();
    Partial p;
    end = std::min(end, last_visible(b, i) + 1);
    if (end <= begin) return p;
    std::vector<double> s(end - begin);
    const double* qr = qd.data() + ((size_t(b) * seqlen_q + i) * heads + h) * kHeadDim;
    for (int j = begin; j < end; ++j) {
      const float* k = key_f(b, h, j);
      double dot = 0;
      for (int d = 0; d < kHeadDim; ++d) dot += qr[d] * double(k[d]);
      s[j - begin] = cfg.scale * dot;
      p.m = std::max(p.m, s[j - begin]);
    }
    for (int j = begin; j < end; ++j) {
      const double e = std::exp(s[j - begin] - p.m);
      p.sum += e;
      const float* v = key_f(b, h, j);
      for (int d = 0; d < kHeadDimV; ++d) p.acc[d] += e * double(v[d]);
    }
    p.empty = false;
    return p;
  }

  static RefRow finish(const Partial& p) {
    RefRow row{std::vector<double>(kHeadDimV, 0.0), std::numeric_limits<double>::infinity(), true};
    if (p.empty) return row;
    for (int d = 0; d < kHeadDimV; ++d) row.out[d] = p.acc[d] / p.sum;
    row.lse = p.m + std::log(p.sum);
    row.empty = false;
    return row;
  }

  // Float copies of q and the cache, made on first use.
  void convert() const {
    if (!qd.empty() || q.empty()) return;
    qd.resize(q.size());
    for (size_t x = 0; x < q.size(); ++x) qd[x] = double(float(q[x]));
    kf.resize(cache.size());
    for (size_t x = 0; x < cache.size(); ++x) kf[x] = float(cache[x]);
  }

  const float* key_f(int b, int h, int j) const {
    return kf.data() + (key(b, h, j) - cache.data());
  }

  mutable std::vector<double> qd;
  mutable std::vector<float> kf;

  // Key range [begin, end) of every split of sequence b, in split order, from the plan.
  std::vector<std::pair<int, int>> pieces(int b) const {
    std::vector<std::pair<int, int>> out_pieces;
    for (int p = 0; p < cfg.num_parts; ++p) {
      const int* r = metadata.data() + size_t(p) * TileSchedulerMetaDataSize;
      if (r[0] >= batch || r[0] > r[2] || b < r[0] || b > r[2]) continue;
      const int nmin = b == r[0] ? r[1] / kPageBlockSize : 0;
      const int nmax = ((b == r[2] ? r[3] : seqlens[b]) + kPageBlockSize - 1) / kPageBlockSize;
      out_pieces.emplace_back(nmin * kPageBlockSize, std::min(seqlens[b], nmax * kPageBlockSize));
    }
    return out_pieces;
  }

  Vesk_fwd_mla_params params() {
    vesk::launch::AttentionCall c;
    c.batch_size = batch;
    c.seqlen_q = seqlen_q;
    c.head_size = kHeadDim;
    c.head_size_v = kHeadDimV;
    c.num_heads = heads;
    c.num_groups = cfg.num_groups;
    c.is_causal = cfg.causal;
    c.softmax_scale = cfg.scale;
    c.seqlens_k = seqlens.data();
    c.q = {q.data(), int64_t(seqlen_q) * heads * kHeadDim, int64_t(heads) * kHeadDim, kHeadDim};
    c.k = c.v = {cache.data(), int64_t(kPageBlockSize) * heads * kHeadDim,
                 int64_t(heads) * kHeadDim, kHeadDim};
    if (cfg.fp8_cache) {
      constexpr int kRow = vesk::config::kFp8RowBytes;
      c.k = c.v = {cache8.data(), int64_t(kPageBlockSize) * heads * kRow, int64_t(heads) * kRow,
                   kRow};
    }
    c.out = {out.data(), out_batch_stride, int64_t(heads) * kHeadDimV, kHeadDimV};
    c.softmax_lse = lse.data();
    c.block_table = block_table.data();
    c.block_table_batch_stride = max_blocks;
    c.page_block_size = kPageBlockSize;
    c.tile_scheduler_metadata = metadata.data();
    c.num_sm_parts = cfg.num_parts;
    c.num_splits = num_splits.data();
    // With slot_shift s the kernels see slots shifted by s; pointers shifted back by s slots
    // keep every access inside the buffers (integer arithmetic avoids forming wild pointers).
    const auto shift_back = [&](float* base, int64_t per_slot) {
      return reinterpret_cast<float*>(reinterpret_cast<uintptr_t>(base) -
                                      uintptr_t(slot_shift) * per_slot * sizeof(float));
    };
    c.softmax_lse_accum = shift_back(lse_accum.data(), int64_t(heads) * seqlen_q);
    c.out_accum = shift_back(out_accum.data(), int64_t(heads) * seqlen_q * kHeadDimV);
    c.num_blocks = num_pages;
    c.block_table_cols = max_blocks;
    c.num_accum_slots = slot_shift + batch + cfg.num_parts;
    return vesk::launch::make_record(c);
  }

  // Shifts every num_splits entry by `shift` (the prefix differences, hence the plan, stay).
  void shift_slots(int shift) {
    for (auto& x : num_splits) x += shift - slot_shift;
    slot_shift = shift;
  }
};

// Registers what every attention launch of batch t may touch besides the keys' index (block
// table and key lengths, or indices): the cache of its format, q, the plan and the outputs. A
// copy outside the registered buffers is reported even inside a heap block.
template <class Element>
void register_launch_buffers(vesk::sim::GlobalBuffers& globals, Batch<Element>& t) {
  if (t.cfg.fp8_cache)
    globals.add(t.cache8, "kcache");
  else
    globals.add(t.cache, "kcache");
  globals.add(t.q, "q");
  globals.add(t.metadata, "tile_scheduler_metadata")
      .add(t.num_splits, "num_splits")
      .add(t.out, "out");
  globals.add(t.lse, "softmax_lse")
      .add(t.lse_accum, "softmax_lse_accum")
      .add(t.out_accum, "out_accum");
}

// The launch of the batch's cache format through the dense entries (which choose the padded or
// the small-row kernel).
template <class Element>
void launch(Batch<Element>& t, Vesk_fwd_mla_params& p) {
  vesk::sim::GlobalBuffers globals;
  register_launch_buffers(globals, t);
  globals.add(t.block_table, "block_table").add(t.seqlens, "seqlens_k");
  if (t.cfg.fp8_cache)
    run_mha_fwd_splitkv_mla_fp8<Element>(p, nullptr);
  else
    run_mha_fwd_splitkv_mla<Element, 576>(p, nullptr);
}

// Indices of one pair per sequence over the batch's cache: the slots of the sequence's keys, in
// token order or shuffled with `holes` negative entries scattered among them; topk_length[b] is
// the key count plus its holes, and the entries past it are slots outside the cache (never keys).
template <class Element>
struct Gathered {
  int topk = 0;
  std::vector<int> indices, topk_length;

  Gathered(const Batch<Element>& t, bool shuffle, int holes, std::mt19937& rng) {
    for (int n : t.seqlens) topk = std::max(topk, n + holes + 3);
    indices.assign(size_t(t.batch) * topk, t.num_pages * kPageBlockSize + 7);
    for (int b = 0; b < t.batch; ++b) {
      int* row = indices.data() + size_t(b) * topk;
      const int n = t.seqlens[b];
      for (int j = 0; j < n; ++j)
        row[j] = t.block_table[size_t(b) * t.max_blocks + j / kPageBlockSize] * kPageBlockSize +
                 j % kPageBlockSize;
      const int len = n + (n > 0 ? holes : 0);
      for (int j = n; j < len; ++j) row[j] = -1 - j;
      if (shuffle) std::shuffle(row, row + len, rng);
      topk_length.push_back(len);
    }
  }

  void fill(Vesk_fwd_mla_params& p) {
    p.indices_ptr = indices.data();
    p.indices_row_stride = topk;
    p.topk = topk;
    p.topk_length_ptr = topk_length.data();
    p.tokens_per_sequence = 1;
  }
};

// The sparse launch of batch t over the gathered keys of g (one pair per sequence).
template <class Element>
void launch_sparse(Batch<Element>& t, Gathered<Element>& g) {
  Vesk_fwd_mla_params p = t.params();
  g.fill(p);
  // No block table and no key lengths: a read of either is a read outside the launch's buffers.
  vesk::sim::GlobalBuffers globals;
  register_launch_buffers(globals, t);
  globals.add(g.indices, "indices").add(g.topk_length, "topk_length");
  if (t.cfg.fp8_cache)
    run_mha_fwd_splitkv_mla_sparse<Element, true>(p, nullptr);
  else
    run_mha_fwd_splitkv_mla_sparse<Element, false>(p, nullptr);
  EXPECT_EQ(vesk::rt::cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty()) << vesk_test::joined_reports();
}

struct Stats {
  int rows = 0, empty_rows = 0, split_rows = 0, empty_split_rows = 0;
};

// Compares out/softmax_lse of every row, the split partials of every cut sequence (unless
// `partials` is false: keys gathered in another order than the cache's leave other keys in each
// split), and checks that guard rows, unused accumulator slots and tail guards still hold the
// sentinel.
template <class Element>
Stats check(Batch<Element>& t, bool partials = true) {
  Stats st;
  const double u = unit_roundoff<Element>();
  const float inf = std::numeric_limits<float>::infinity();
  int bad = 0;
  std::ostringstream why;
  auto fail = [&](const std::string& what) {
    if (bad++ < 8) why << what << "\n";
  };
  // Values lie in [-1, 1]: P and the output are rounded once each to the element type.
  auto out_tol = [&](double ref) { return 2 * u * (1.0 + std::fabs(ref)); };

  for (int b = 0; b < t.batch; ++b) {
    const auto pieces = t.pieces(b);
    for (int h = 0; h < t.heads; ++h) {
      const auto refs = t.references(b, h, pieces);
      for (int i = 0; i < t.seqlen_q; ++i) {
        ++st.rows;
        const RefRow& ref = refs[i].whole;
        const std::vector<RefRow>& piece_refs = refs[i].pieces;
        const Element* o = t.out_row(b, i, h);
        const float lse = t.lse[(size_t(b) * t.heads + h) * t.seqlen_q + i];
        std::ostringstream at;
        at << "b=" << b << " h=" << h << " i=" << i << ": ";
        if (ref.empty) {
          ++st.empty_rows;
          if (lse != inf) fail(at.str() + "empty row lse " + std::to_string(lse));
          for (int d = 0; d < kHeadDimV; ++d)
            if (float(o[d]) != 0.f) {
              fail(at.str() + "empty row out[" + std::to_string(d) +
                   "] = " + std::to_string(float(o[d])));
              break;
            }
        } else {
          if (!(std::fabs(lse - ref.lse) <= lse_tolerance(ref.lse)))
            fail(at.str() + "lse " + std::to_string(lse) + " vs " + std::to_string(ref.lse));
          for (int d = 0; d < kHeadDimV; ++d)
            if (!(std::fabs(double(float(o[d])) - ref.out[d]) <= out_tol(ref.out[d]))) {
              fail(at.str() + "out[" + std::to_string(d) + "] " + std::to_string(float(o[d])) +
                   " vs " + std::to_string(ref.out[d]));
              break;
            }
        }
        if (!partials || pieces.size() < 2) continue;
        for (size_t k = 0; k < pieces.size(); ++k) {
          ++st.split_rows;
          const size_t slot = size_t(t.num_splits[b] - t.slot_shift) + k;
          const size_t row = (slot * t.heads + h) * t.seqlen_q + i;
          const RefRow& pr = piece_refs[k];
          const float plse = t.lse_accum[row];
          const float* po = t.out_accum.data() + row * kHeadDimV;
          const std::string pat = at.str() + "split " + std::to_string(k) + ": ";
          if (pr.empty) {
            ++st.empty_split_rows;
            if (plse != -inf) fail(pat + "empty split lse " + std::to_string(plse));
            for (int d = 0; d < kHeadDimV; ++d)
              if (po[d] != 0.f) {
                fail(pat + "empty split row not zero");
                break;
              }
          } else {
            if (!(std::fabs(plse - pr.lse) <= lse_tolerance(pr.lse)))
              fail(pat + "lse " + std::to_string(plse) + " vs " + std::to_string(pr.lse));
            for (int d = 0; d < kHeadDimV; ++d)
              if (!(std::fabs(po[d] - pr.out[d]) <= out_tol(pr.out[d]))) {
                fail(pat + "out[" + std::to_string(d) + "] " + std::to_string(po[d]) + " vs " +
                     std::to_string(pr.out[d]));
                break;
              }
          }
        }
      }
      // Rows past seqlen_q of the last tile are never written.
      for (int i = t.seqlen_q; i < t.seqlen_q + kGuardRows; ++i) {
        const Element* o = t.out_row(b, i, h);
        for (int d = 0; d < kHeadDimV; ++d)
          if (float(o[d]) != float(Element(kSentinel))) {
            fail("guard row " + std::to_string(i) + " of b=" + std::to_string(b) + " written");
            break;
          }
      }
    }
  }
  const size_t rows_per_slot = size_t(t.heads) * t.seqlen_q;
  for (size_t x = size_t(t.batch) * rows_per_slot; x < t.lse.size(); ++x)
    if (t.lse[x] != kSentinel) {
      fail("softmax_lse tail guard written at " + std::to_string(x));
      break;
    }
  const size_t used_slots = size_t(t.num_splits[t.batch] - t.slot_shift);
  for (size_t x = used_slots * rows_per_slot; x < t.lse_accum.size(); ++x)
    if (t.lse_accum[x] != kSentinel) {
      fail("softmax_lse_accum written past the used slots at " + std::to_string(x));
      break;
    }
  for (size_t x = used_slots * rows_per_slot * kHeadDimV; x < t.out_accum.size(); ++x)
    if (t.out_accum[x] != kSentinel) {
      fail("out_accum written past the used slots at " + std::to_string(x));
      break;
    }
  EXPECT_EQ(bad, 0) << t.cfg.name << ": " << bad << " mismatches\n" << why.str();
  return st;
}

}  // namespace mla_test
