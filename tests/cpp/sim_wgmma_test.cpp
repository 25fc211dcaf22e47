// Warpgroup MMA of the simulated device: fragment order against CuTe's MMA traits, descriptor
// decoding against an independent placement of the attention kernel's 128-byte-swizzled tiles,
// descriptors built by CuTe inside a kernel against hand-computed values, both products of the
// attention kernel against a double-precision reference in bfloat16 and float16, every swizzle
// mode through CuTe's layouts, results arriving at the covering wait, and the faults the simulator
// must report.
#include <gtest/gtest.h>

#include "vesk_mla/platform/device.h"
#include "vesk_mla/kernels/traits.h"
#include "vesk_sim/internal.h"
#include "vesk_sim/runtime.h"
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace cute;
namespace G = cute::SM90::GMMA;
using vesk::sim::gmma::a_register_coord;
using vesk::sim::gmma::accumulator_coord;
using vesk::sim::gmma::decode_smem_operand;

constexpr int kRows = 64, kCols = 576, kTileBytes = kRows * kCols * 2;  // 73728
constexpr std::uint64_t kKMajorDesc = 0x4000004000010000ull;  // SW128, SBO 1024, LBO 16 (unused)
constexpr std::uint64_t kVDesc = 0x4000004002000000ull;       // SW128, SBO 1024, LBO 8192

template <class E>
struct Atoms;
template <>
struct Atoms<cutlass::bfloat16_t> {
  using SS = vesk::dev::MMA_64x64x16_F32BF16BF16_SS<G::Major::K, G::Major::K>;
  using RS = vesk::dev::MMA_64x256x16_F32BF16BF16_RS<G::Major::K, G::Major::MN>;
};
template <>
struct Atoms<cutlass::half_t> {
  using SS = vesk::dev::MMA_64x64x16_F32F16F16_SS<G::Major::K, G::Major::K>;
  using RS = vesk::dev::MMA_64x256x16_F32F16F16_RS<G::Major::K, G::Major::MN>;
};

// The kernel's shared tiles: 64 x 576 K-major, 128-byte swizzle; the value view of a key tile.
template <class E>
using TileLayout = decltype(tile_to_shape(G::Layout_K_SW128_Atom<E>{}, Shape<_64, Int<576>>{}));
template <class E>
using VLayout =
    decltype(tile_to_shape(G::Layout_MN_SW128_Atom<E>{}, Shape<_512, _64>{}, Step<_2, _1>{}));

// Byte offset of (row, col) in a 64 x 576 tile, written from the tile's description: 64-column
// chunks of 8192 bytes, 128-byte rows, 16-byte unit u of row r stored at unit u ^ (r % 8).
int tile_offset(int r, int c) {
  return (c / 64) * 8192 + r * 128 + (((c % 64) / 8) ^ (r % 8)) * 16 + (c % 8) * 2;
}

template <class E>
std::vector<E> random_matrix(int n, float lo, float hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<E> m(n);
  for (auto& x : m) x = E(dist(gen));
  return m;
}

template <class E>
std::vector<unsigned char> swizzled_tile(const std::vector<E>& m, std::size_t window) {
  std::vector<unsigned char> w(window, 0xFF);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) std::memcpy(&w[tile_offset(r, c)], &m[r * kCols + c], 2);
  return w;
}

// Largest |got - ref| allowed for a float32-accumulated dot product of k terms.
double tolerance(int k, double abs_sum) { return 2.0 * k * std::ldexp(1.0, -24) * abs_sum + 1e-30; }

// ------------------------------------------------------------------------------ fragment order

// (row, col) of CuTe's thread-value layout over an M x N (column-major) tile.
template <class Layout>
vesk::sim::gmma::RowCol cute_coord(Layout layout, int t, int v, int m) {
  const int idx = layout(t, v);
  return {idx % m, idx / m};
}

template <class Traits, int N>
void expect_c_layout() {
  typename Traits::CLayout c{};
  static_assert(decltype(size<1>(c))::value == N / 2);
  for (int t = 0; t < 128; ++t)
    for (int i = 0; i < N / 2; ++i) {
      const auto cu = cute_coord(c, t, i, 64);
      const auto ours = accumulator_coord(t, i);
      ASSERT_EQ(cu.row, ours.row) << "thread " << t << " register " << i;
      ASSERT_EQ(cu.col, ours.col) << "thread " << t << " register " << i;
    }
}

TEST(WgmmaFragments, AccumulatorOrderMatchesCuteCLayout) {
  using SSb = MMA_Traits<Atoms<cutlass::bfloat16_t>::SS>;
  using SSh = MMA_Traits<Atoms<cutlass::half_t>::SS>;
  using RSb = MMA_Traits<Atoms<cutlass::bfloat16_t>::RS>;
  using RSh = MMA_Traits<Atoms<cutlass::half_t>::RS>;
  expect_c_layout<SSb, 64>();
  expect_c_layout<SSh, 64>();
  expect_c_layout<RSb, 256>();
  expect_c_layout<RSh, 256>();
  static_assert(
      std::is_same_v<SSb::CLayout, Layout<Shape<Shape<_4, _8, _4>, Shape<_2, _2, _8>>,
                                          Stride<Stride<_128, _1, _16>, Stride<_64, _8, _512>>>>);
}

TEST(WgmmaFragments, RegisterAOrderMatchesCuteALayout) {
  using RS = MMA_Traits<Atoms<cutlass::bfloat16_t>::RS>;
  static_assert(
      std::is_same_v<RS::ALayout, Layout<Shape<Shape<_4, _8, _4>, Shape<_2, _2, _2>>,
                                         Stride<Stride<_128, _1, _16>, Stride<_64, _8, _512>>>>);
  static_assert(std::is_same_v<MMA_Traits<Atoms<cutlass::half_t>::RS>::ALayout, RS::ALayout>);
  RS::ALayout a{};
  for (int t = 0; t < 128; ++t)
    for (int v = 0; v < 8; ++v) {  // value v = register v / 2, half v % 2 (low half first)
      const auto cu = cute_coord(a, t, v, 64);
      const auto ours = a_register_coord(t, v / 2, v % 2);
      ASSERT_EQ(cu.row, ours.row) << "thread " << t << " value " << v;
      ASSERT_EQ(cu.col, ours.col) << "thread " << t << " value " << v;
    }
}

TEST(WgmmaFragments, ScoreColumnsOfAThreadAreItsPFragment) {
  // Accumulator columns 16q..16q+15 of the score tile are register A of k-block q of P.V in the
  // same thread: register r of block q = (d[8q + 2r], d[8q + 2r + 1]).
  for (int t = 0; t < 128; ++t)
    for (int q = 0; q < 4; ++q)
      for (int r = 0; r < 4; ++r)
        for (int h = 0; h < 2; ++h) {
          const auto acc = accumulator_coord(t, 8 * q + 2 * r + h);
          const auto a = a_register_coord(t, r, h);
          ASSERT_EQ(acc.row, a.row);
          ASSERT_EQ(acc.col, 16 * q + a.col);
        }
}

TEST(WgmmaFragments, KernelTileLayoutIsTheSwizzledChunkLayout) {
  // CuTe applies the swizzle to the shared address, so place the tile at a 1024-aligned address.
  using E = cutlass::bfloat16_t;
  alignas(1024) static E tile[kRows * kCols];
  Tensor t = make_tensor(make_smem_ptr(tile), TileLayout<E>{});
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c)
      ASSERT_EQ(reinterpret_cast<const char*>(&t(r, c)) - reinterpret_cast<const char*>(tile),
                tile_offset(r, c))
          << r << "," << c;
  EXPECT_EQ(tile_offset(9, 130), 17556);
  // The value view names the same bytes: element (value column n, key j) is tile element (j, n).
  Tensor v = make_tensor(make_smem_ptr(tile), VLayout<E>{});
  for (int j = 0; j < 64; ++j)
    for (int n = 0; n < 512; ++n) ASSERT_EQ(&v(n, j), &t(j, n)) << n << "," << j;
}

// The attention kernel uses exactly the atoms and shared layouts these tests check.
template <class E>
constexpr bool kernel_uses_checked_types() {
  using T = Vesk_fwd_kernel_traits_mla<576, 64, 64, 8, E, 512>;
  return std::is_same_v<typename T::MmaAtomS, typename Atoms<E>::SS> &&
         std::is_same_v<typename T::MmaAtomO, typename Atoms<E>::RS> &&
         std::is_same_v<typename T::SmemLayoutQ, TileLayout<E>> &&
         std::is_same_v<typename T::SmemLayoutK, TileLayout<E>> &&
         std::is_same_v<typename T::SmemLayoutVt, VLayout<E>>;
}
static_assert(kernel_uses_checked_types<cutlass::bfloat16_t>() &&
              kernel_uses_checked_types<cutlass::half_t>());

// ------------------------------------------------------------------------- descriptor decoding

struct DecodeCase {
  const char* name;
  bool mn_major;
  std::uint64_t fields;  // descriptor without its start address
  bool correct;          // decodes the intended operand
};

TEST(WgmmaDecode, DescriptorsReadTheSwizzledTileAsTheHardwareDoes) {
  using E = cutlass::bfloat16_t;
  const std::size_t window = 3 * kTileBytes;
  const std::uint32_t base = kTileBytes + 1024 * 3;  // a 1024-aligned tile that is not at offset 0
  const auto m = random_matrix<E>(kRows * kCols, -1, 1, 7);
  std::vector<unsigned char> w(window, 0xFF);
  {
    const auto tile = swizzled_tile(m, kTileBytes);
    std::memcpy(&w[base], tile.data(), kTileBytes);
  }
  const DecodeCase cases[] = {
      {"K-major SW128", false, kKMajorDesc, true},
      {"K-major, SBO 2048", false, 0x4000008000010000ull, false},
      {"K-major, no swizzle", false, 0x0000004000010000ull, false},
      {"K-major, 64-byte swizzle", false, 0x8000004000010000ull, false},
      {"MN-major V view", true, kVDesc, true},
      {"MN-major, LBO and SBO swapped", true, 0x4000020000400000ull, false},
      {"MN-major, no swizzle", true, 0x0000004002000000ull, false},
  };
  std::vector<float> out(16 * 256);
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int wrong = 0, steps = 0;
    if (!c.mn_major) {
      for (int kk = 0; kk < 36; ++kk, ++steps) {  // S = Q K^T: A (64 rows) and B (64 keys)
        const std::uint32_t start = base + (kk / 4) * 8192 + (kk % 4) * 32;
        std::vector<std::uint32_t> units;
        const std::string err = decode_smem_operand(w.data(), window, c.fields | (start >> 4),
                                                    false, 64, false, false, out.data(), &units);
        if (!err.empty()) {  // refusing a wrong descriptor is as good as misreading it
          ASSERT_FALSE(c.correct) << err;
          ++wrong;
          continue;
        }
        EXPECT_EQ(units.size(), 128u);
        bool ok = true;
        for (int r = 0; r < 64; ++r)
          for (int k = 0; k < 16; ++k) ok &= out[r * 16 + k] == float(m[r * kCols + 16 * kk + k]);
        wrong += !ok;
      }
    } else {
      for (int half = 0; half < 2; ++half)
        for (int s = 0; s < 4; ++s, ++steps) {  // O += P V: value columns 256*half.., keys 16s..
          const std::uint32_t start = base + half * 32768 + s * 2048;
          const std::string err = decode_smem_operand(w.data(), window, c.fields | (start >> 4),
                                                      true, 256, false, true, out.data(), nullptr);
          if (!err.empty()) {
            ASSERT_FALSE(c.correct) << err;
            ++wrong;
            continue;
          }
          bool ok = true;
          for (int k = 0; k < 16; ++k)
            for (int n = 0; n < 256; ++n)
              ok &= out[k * 256 + n] == float(m[(16 * s + k) * kCols + 256 * half + n]);
          wrong += !ok;
        }
    }
    if (c.correct)
      EXPECT_EQ(wrong, 0);
    else
      EXPECT_EQ(wrong, steps) << "a wrong descriptor must misread every step";
  }
}

TEST(WgmmaDecode, Float16ValuesAreDecodedExactly) {
  using E = cutlass::half_t;
  auto m = random_matrix<E>(kRows * kCols, -70000.f, 70000.f, 3);  // includes overflow to inf
  m[5] = E::bitcast(0x0001);                                       // smallest subnormal
  m[6] = E::bitcast(0x8000);
  const auto w = swizzled_tile(m, kTileBytes);
  std::vector<float> out(64 * 16);
  ASSERT_EQ(decode_smem_operand(w.data(), w.size(), kKMajorDesc, false, 64, true, false, out.data(),
                                nullptr),
            "");
  for (int r = 0; r < 64; ++r)
    for (int k = 0; k < 16; ++k) {
      const float want = float(m[r * kCols + k]);
      ASSERT_TRUE(out[r * 16 + k] == want || (std::isnan(want) && std::isnan(out[r * 16 + k])));
      ASSERT_EQ(std::signbit(out[r * 16 + k]), std::signbit(want));
    }
}

TEST(WgmmaDecode, UnusableDescriptorsAreRefused) {
  const std::vector<unsigned char> w(2 * kTileBytes, 0);
  std::vector<float> out(16 * 256);
  struct Bad {
    const char* name;
    std::uint64_t desc;
    bool mn_major;
    int rows;
    const char* message;
  };
  const Bad cases[] = {
      {"base offset", kKMajorDesc | (1ull << 49), false, 64, "base offset"},
      {"start inside the atom's second row", kKMajorDesc | (128 >> 4), false, 64, "aligned"},
      {"k-slice crossing the 128-byte row", kKMajorDesc | (112 >> 4), false, 64, "aligned"},
      {"MN-major start off the atom", kVDesc | (256 >> 4), true, 256, "aligned"},
      {"past the window", kKMajorDesc | ((2 * kTileBytes - 4096) >> 4), false, 64,
       "outside the shared window"},
      {"MN-major past the window", kVDesc | ((2 * kTileBytes - 8192) >> 4), true, 256,
       "outside the shared window"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    const std::string err = decode_smem_operand(w.data(), w.size(), b.desc, b.mn_major, b.rows,
                                                false, b.mn_major, out.data(), nullptr);
    EXPECT_NE(err.find(b.message), std::string::npos) << err;
  }
}

// ------------------------------------------------------------------------------ kernels

enum class Load { stores, stores_unfenced, cp_async, cp_async_no_wait, cp_async_unfenced };
enum class Issue {
  cute,
  hand,
  hand_wrong_sbo,
  hand_no_swizzle,
  no_fence,
  nonuniform,
  read_before_wait,
  store_before_wait,
  warp_skips,
  acc_written_before_wait,
  acc_written_inside_chain,
  acc_written_after_fence,
  acc_written_before_fence,
  acc_written_after_third_fence,
  acc_changed_after_fence_operand,
  acc_fenced_again_after_change,
  two_groups_store_into_first,   // S in two groups of one chain, a key element of the first
  two_groups_store_into_latest,  // group (then: of the latest) stored after wgmma.wait_group 1
};

constexpr float kSentinel = 12345.0f;

template <class E>
struct ScoreArgs {
  const E* q;
  const E* k;
  float* s;
  float* early;         // the accumulators read before the covering wait (read_before_wait)
  std::uint64_t* desc;  // thread 0's descriptors: 36 of Q, then 36 of K
  Load load;
  Issue issue;
};

// Fills a 64 x 576 shared tile from a row-major global matrix, by stores or 16-byte cp.async.
template <class E, class STensor>
void load_tile(STensor& st, const E* g, bool async, int tid, int nthreads) {
  if (!async) {
    for (int i = tid; i < kRows * kCols; i += nthreads) st(i / kCols, i % kCols) = g[i];
    return;
  }
  for (int piece = tid; piece < kRows * kCols / 8; piece += nthreads) {
    const int r = piece / (kCols / 8), c = piece % (kCols / 8) * 8;
    Tensor src = make_tensor(make_gmem_ptr(g + r * kCols + c), Layout<_8>{});
    Tensor dst = make_tensor(make_smem_ptr(&st(r, c)), Layout<_8>{});
    cute::copy(Copy_Atom<vesk::dev::CpAsync16, E>{}, src, dst);
  }
}

template <class Op, class Acc, std::size_t... I>
void fma_ss(std::uint64_t da, std::uint64_t db, Acc& acc, bool accumulate,
            std::index_sequence<I...>) {
  Op::fma(da, db, acc(I)..., accumulate ? G::ScaleOut::One : G::ScaleOut::Zero);
}

// S = Q K^T over a 64 x 576 query tile and key tile, as the attention kernel's score step.
template <class E>
VESK_KERNEL(128)
score_kernel(ScoreArgs<E> p) {
  VESK_DYNAMIC_SHARED(E, smem);
  Tensor sQ = make_tensor(make_smem_ptr(smem), TileLayout<E>{});
  Tensor sK = make_tensor(make_smem_ptr(smem + kRows * kCols), TileLayout<E>{});
  const int tid = threadIdx.x;
  const bool async = p.load == Load::cp_async || p.load == Load::cp_async_no_wait ||
                     p.load == Load::cp_async_unfenced;
  load_tile(sQ, p.q, async, tid, 128);
  load_tile(sK, p.k, async, tid, 128);
  if (async) {
    vesk::dev::cp_async_commit();
    if (p.load != Load::cp_async_no_wait) vesk::dev::cp_async_wait<0>();
  }
  if (p.load != Load::stores_unfenced && p.load != Load::cp_async_unfenced)
    vesk::dev::fence_view_async_shared();
  __syncthreads();

  using Atom = typename Atoms<E>::SS;
  auto mma = make_tiled_mma(Atom{});
  auto thr = mma.get_thread_slice(tid);
  Tensor tQ = thr.partition_fragment_A(sQ);  // (1, 1, 36) descriptors
  Tensor tK = thr.partition_fragment_B(sK);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  for (int i = 0; i < size(acc); ++i) acc(i) = kSentinel;
  if (tid == 0)
    for (int kk = 0; kk < size<2>(tQ); ++kk) {
      p.desc[kk] = tQ(0, 0, kk).desc_;
      p.desc[36 + kk] = tK(0, 0, kk).desc_;
    }

  // S = Q K^T over the 36 k-steps of the tiles (scale-d 0 at the first).
  auto score_product = [&] {
    mma.accumulate_ = G::ScaleOut::Zero;
    for (int kk = 0; kk < size<2>(tQ); ++kk) {
      cute::gemm(mma, tQ(_, _, kk), tK(_, _, kk), acc);
      mma.accumulate_ = G::ScaleOut::One;
    }
  };
  // Two clean rounds first: the registers of the third are then all known to the simulator.
  for (int round = 0; round < (p.issue == Issue::acc_written_after_third_fence ? 2 : 0); ++round) {
    vesk::dev::warpgroup_arrive();
    score_product();
    vesk::dev::warpgroup_commit_batch();
    vesk::dev::warpgroup_wait<0>();
  }
  if (p.issue == Issue::acc_changed_after_fence_operand ||
      p.issue == Issue::acc_fenced_again_after_change) {
    // A first product fenced on both sides, as the attention kernel's score step; then thread 70
    // changes a score (as a mask does) before the registers go to the next product.
    warpgroup_fence_operand(acc);
    vesk::dev::warpgroup_arrive();
    score_product();
    vesk::dev::warpgroup_commit_batch();
    vesk::dev::warpgroup_wait<0>();
    warpgroup_fence_operand(acc);
    if (tid == 70) acc(9) = 0.0f;
    if (p.issue == Issue::acc_fenced_again_after_change) warpgroup_fence_operand(acc);
  }
  if (p.issue == Issue::acc_written_before_fence && tid == 70)
    acc(9) = 0.0f;  // still the thread's own register
  if (p.issue != Issue::no_fence) vesk::dev::warpgroup_arrive();
  if ((p.issue == Issue::acc_written_after_fence ||
       p.issue == Issue::acc_written_after_third_fence) &&
      tid == 70)
    acc(9) = 0.0f;
  if (p.issue == Issue::two_groups_store_into_first ||
      p.issue == Issue::two_groups_store_into_latest) {
    mma.accumulate_ = G::ScaleOut::Zero;
    for (int kk = 0; kk < size<2>(tQ); ++kk) {
      if (kk == 18) {  // k-steps 18.. in a second group chained onto the first
        vesk::dev::warpgroup_commit_batch();
        vesk::dev::warpgroup_arrive();
      }
      cute::gemm(mma, tQ(_, _, kk), tK(_, _, kk), acc);
      mma.accumulate_ = G::ScaleOut::One;
    }
  } else if (p.issue == Issue::warp_skips && tid / 32 == 3) {
    // warp 3 leaves the warpgroup's MMAs to the other three
  } else if (p.issue == Issue::cute || p.issue == Issue::read_before_wait ||
             p.issue == Issue::store_before_wait || p.issue == Issue::warp_skips ||
             p.issue == Issue::acc_written_before_wait ||
             p.issue == Issue::acc_written_after_fence ||
             p.issue == Issue::acc_written_before_fence ||
             p.issue == Issue::acc_written_after_third_fence ||
             p.issue == Issue::acc_changed_after_fence_operand ||
             p.issue == Issue::acc_fenced_again_after_change) {
    score_product();
  } else {
    std::uint64_t fields = kKMajorDesc;
    if (p.issue == Issue::hand_wrong_sbo) fields = 0x4000008000010000ull;
    if (p.issue == Issue::hand_no_swizzle) fields = 0x0000004000010000ull;
    const auto sq = static_cast<std::uint32_t>(__cvta_generic_to_shared(smem));
    const std::uint32_t sk = sq + kTileBytes;
    for (int kk = 0; kk < 36; ++kk) {
      const std::uint32_t step = (kk / 4) * 8192 + (kk % 4) * 32;
      std::uint64_t db = fields | ((sk + step) >> 4);
      if (p.issue == Issue::nonuniform && tid == 37) db += 64;  // one thread names another chunk
      fma_ss<Atom>(fields | ((sq + step) >> 4), db, acc, kk > 0, std::make_index_sequence<32>{});
      if (p.issue == Issue::acc_written_inside_chain && kk == 10 && tid == 9)
        acc(0) = 2.0f;  // the chain's register
    }
  }
  vesk::dev::warpgroup_commit_batch();
  if (p.issue == Issue::acc_written_before_wait && tid == 5) acc(3) = 1.0f;
  if (p.issue == Issue::store_before_wait && tid == 3) sK(9, 130) = E(float(sK(9, 130)) + 1.0f);
  if (p.issue == Issue::two_groups_store_into_first ||
      p.issue == Issue::two_groups_store_into_latest) {
    vesk::dev::warpgroup_wait<1>();  // the first group (k-steps 0..17, columns 0..287) is done
    const int col = p.issue == Issue::two_groups_store_into_first ? 130 : 400;
    if (tid == 3) sK(9, col) = E(float(sK(9, col)) + 1.0f);
  }
  Tensor gS = make_tensor(make_gmem_ptr(p.s), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  Tensor tS = thr.partition_C(gS);
  if (p.issue == Issue::read_before_wait) {
    vesk::dev::warpgroup_wait<1>();  // does not cover the only group
    Tensor tE = thr.partition_C(
        make_tensor(make_gmem_ptr(p.early), make_layout(Shape<_64, _64>{}, LayoutRight{})));
    for (int i = 0; i < size(acc); ++i) tE(i) = acc(i);
  }
  vesk::dev::warpgroup_wait<0>();
  for (int i = 0; i < size(acc); ++i) tS(i) = acc(i);
}

template <class E>
struct ValueArgs {
  const E* k;
  const E* p;           // 64 x 64 probabilities, row-major
  const float* o_init;  // 64 x 512: the accumulators before the product (scale-d 1 throughout)
  float* o;             // 64 x 512
  std::uint64_t* desc;  // thread 0 of each warpgroup: 4 value descriptors
  bool change_p_early;  // overwrite the P registers between commit and wait
  bool change_p_after_fence = false;  // overwrite them between wgmma.fence and the MMAs
  // warpgroup_fence_operand on every k-slice of P, then a change of P before wgmma.fence, then
  // (when true) the slices fenced again: the attention kernel's pattern around its P V product.
  bool fence_p = false;
  bool fence_p_again = false;
};

// O += P V with V the first 512 columns of a key tile, read as the MN-major operand; warpgroup w
// computes value columns 256w .. 256w + 255, as the attention kernel's output step.
template <class E>
VESK_KERNEL(256)
value_kernel(ValueArgs<E> a) {
  VESK_DYNAMIC_SHARED(E, smem);
  Tensor sK = make_tensor(make_smem_ptr(smem), TileLayout<E>{});
  const int tid = threadIdx.x, wg = tid / 128, t = tid % 128;
  load_tile(sK, a.k, false, tid, 256);
  vesk::dev::fence_view_async_shared();
  __syncthreads();

  Tensor sV = make_tensor(make_smem_ptr(smem), VLayout<E>{});
  auto mma = make_tiled_mma(typename Atoms<E>::RS{});
  auto thr = mma.get_thread_slice(t);
  Tensor gP = make_tensor(make_gmem_ptr(a.p), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  Tensor tPg = thr.partition_A(gP);
  Tensor tP = thr.partition_fragment_A(gP);  // (8, 1, 4) registers
  for (int i = 0; i < size(tP); ++i) tP(i) = tPg(i);
  Tensor tV = thr.partition_fragment_B(local_tile(sV, Shape<_256, _64>{}, make_coord(wg, 0)));
  Tensor acc = partition_fragment_C(mma, Shape<_64, _256>{});
  Tensor gI = make_tensor(make_gmem_ptr(a.o_init), make_layout(Shape<_64, _512>{}, LayoutRight{}));
  Tensor tI = thr.partition_C(local_tile(gI, Shape<_64, _256>{}, make_coord(0, wg)));
  for (int i = 0; i < size(acc); ++i) acc(i) = tI(i);
  if (t == 0)
    for (int k = 0; k < size<2>(tV); ++k) a.desc[4 * wg + k] = tV(0, 0, k).desc_;

  if (a.fence_p) {
    for (int k = 0; k < size<2>(tP); ++k) {
      Tensor p_k = tP(_, _, k);
      warpgroup_fence_operand(p_k);
    }
    if (t == 40) tP(5) = E(0.5f) + tP(5);
    for (int k = 0; k < size<2>(tP) && a.fence_p_again; ++k) {
      Tensor p_k = tP(_, _, k);
      warpgroup_fence_operand(p_k);
    }
  }
  vesk::dev::warpgroup_arrive();
  if (a.change_p_after_fence && t == 40) tP(5) = E(0.5f) + tP(5);
  for (int k = 0; k < size<2>(tP); ++k) cute::gemm(mma, tP(_, _, k), tV(_, _, k), acc);
  vesk::dev::warpgroup_commit_batch();
  if (a.change_p_early) tP(5) = E(0.5f) + tP(5);
  vesk::dev::warpgroup_wait<0>();
  Tensor gO = make_tensor(make_gmem_ptr(a.o), make_layout(Shape<_64, _512>{}, LayoutRight{}));
  Tensor tO = thr.partition_C(local_tile(gO, Shape<_64, _256>{}, make_coord(0, wg)));
  for (int i = 0; i < size(acc); ++i) tO(i) = acc(i);
}

template <class... P>
cudaError_t launch(void (*kernel)(P...), int threads, std::size_t smem, P... args) {
  EXPECT_EQ(vesk::sim::rt::cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                                int(smem)),
            cudaSuccess);
  return vesk_test::run_kernel(kernel, dim3(1), dim3(threads), smem, args...);
}

// Elements of got outside the float32 tolerance of ref = init + a (rows x k) times b^T (cols x k).
struct Check {
  int bad = 0;
  double worst = 0;
};
Check compare(const std::vector<float>& got, int rows, int cols, int k, const auto& a_at,
              const auto& b_at, const float* init = nullptr) {
  Check c;
  for (int r = 0; r < rows; ++r)
    for (int n = 0; n < cols; ++n) {
      double ref = init ? init[r * cols + n] : 0, abs_sum = std::abs(ref);
      for (int j = 0; j < k; ++j) {
        const double x = a_at(r, j) * b_at(n, j);
        ref += x;
        abs_sum += std::abs(x);
      }
      const double err = std::abs(got[r * cols + n] - ref);
      c.worst = std::max(c.worst, err);
      c.bad += !(err <= tolerance(k, abs_sum));
    }
  return c;
}

bool reported(const std::string& what) {
  for (const std::string& r : vesk::sim::reports())
    if (r.find(what) != std::string::npos) return true;
  return false;
}

template <class E>
class WgmmaKernel : public ::testing::Test {
 protected:
  void SetUp() override { vesk::sim::reset_device(); }
  void TearDown() override { vesk::sim::reset_device(); }

  // Runs the score kernel; returns the launch result.
  cudaError_t run_score(Load load, Issue issue, int threads = 128) {
    s.assign(64 * 64, -1.0f);
    early.assign(64 * 64, -1.0f);
    desc.assign(72, 0);
    return launch(
        score_kernel<E>, threads, 2 * kTileBytes,
        ScoreArgs<E>{q.data(), k.data(), s.data(), early.data(), desc.data(), load, issue});
  }
  Check score_check() const {
    return compare(
        s, 64, 64, kCols, [&](int r, int j) { return double(float(q[r * kCols + j])); },
        [&](int n, int j) { return double(float(k[n * kCols + j])); });
  }

  std::vector<E> q = random_matrix<E>(kRows * kCols, -1, 1, 11);
  std::vector<E> k = random_matrix<E>(kRows * kCols, -1, 1, 12);
  std::vector<float> s, early;
  std::vector<std::uint64_t> desc;
};

using Elements = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(WgmmaKernel, Elements);

TYPED_TEST(WgmmaKernel, ScoreProductMatchesReference) {
  struct Case {
    const char* name;
    Load load;
    Issue issue;
  };
  const Case cases[] = {
      {"CuTe gemm, tiles stored by threads", Load::stores, Issue::cute},
      {"raw atom with hand-built descriptors", Load::stores, Issue::hand},
      {"tiles loaded by cp.async through Copy_Atom", Load::cp_async, Issue::cute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(this->run_score(c.load, c.issue), cudaSuccess);
    EXPECT_TRUE(vesk::sim::reports().empty());
    const Check chk = this->score_check();
    EXPECT_EQ(chk.bad, 0) << "worst error " << chk.worst;
  }
}

TYPED_TEST(WgmmaKernel, CuteDescriptorsOfTheKernelTilesAreTheHandValues) {
  ASSERT_EQ(this->run_score(Load::stores, Issue::cute), cudaSuccess);
  // The dynamic allocation starts at offset 0 of the window: Q at 0, K at 73728.
  for (int kk = 0; kk < 36; ++kk) {
    const std::uint64_t step = (kk / 4) * 8192 + (kk % 4) * 32;
    EXPECT_EQ(this->desc[kk], kKMajorDesc | (step >> 4)) << "Q step " << kk;
    EXPECT_EQ(this->desc[36 + kk], kKMajorDesc | ((kTileBytes + step) >> 4)) << "K step " << kk;
  }
}

TYPED_TEST(WgmmaKernel, WrongDescriptorsGiveWrongScoresOrAreReported) {
  for (Issue issue : {Issue::hand_wrong_sbo, Issue::hand_no_swizzle}) {
    SCOPED_TRACE(int(issue));
    if (this->run_score(Load::stores, issue) == cudaSuccess)
      EXPECT_GT(this->score_check().bad, 64 * 64 / 2);
    else  // SBO 2048 walks the key tile's last chunks off the end of the window
      EXPECT_TRUE(reported("outside the shared window"));
    vesk::sim::reset_device();
  }
}

// Between issue and the covering wait the accumulators belong to the MMA: a read there sees the
// simulator's signalling-NaN poison (neither the old value nor the result).
TYPED_TEST(WgmmaKernel, AccumulatorsArriveAtTheCoveringWait) {
  ASSERT_EQ(this->run_score(Load::stores, Issue::read_before_wait), cudaSuccess);
  EXPECT_TRUE(std::all_of(this->early.begin(), this->early.end(), [](float x) {
    return std::isnan(x);
  })) << "wait<1> with one group pending must not deliver it";
  EXPECT_EQ(this->score_check().bad, 0);
}

// wgmma.wait_group 1 completes every group but the latest, also the earlier groups of a chain
// that runs on: their shared operands may be overwritten after it, the latest group's may not
// (ProtocolFaultsAreReported).
TYPED_TEST(WgmmaKernel, WaitGroupReleasesTheEarlierGroupsOfAChain) {
  ASSERT_EQ(this->run_score(Load::stores, Issue::two_groups_store_into_first), cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty());
  EXPECT_EQ(this->score_check().bad, 0);
}

TYPED_TEST(WgmmaKernel, ProtocolFaultsAreReported) {
  struct Case {
    const char* name;
    Load load;
    Issue issue;
    const char* report;
    int threads = 128;
  };
  const Case cases[] = {
      {"cp.async destination read before its wait", Load::cp_async_no_wait, Issue::cute,
       "pending cp.async"},
      {"cp.async data without proxy fence", Load::cp_async_unfenced, Issue::cute,
       "without fence.proxy.async"},
      {"stored data without proxy fence", Load::stores_unfenced, Issue::cute,
       "without fence.proxy.async"},
      {"no wgmma.fence before the first MMA", Load::stores, Issue::no_fence, "without wgmma.fence"},
      {"one thread with another descriptor", Load::stores, Issue::nonuniform,
       "not warpgroup-uniform"},
      {"a key element stored between commit and wait", Load::stores, Issue::store_before_wait,
       "bytes [91280, 91296) read by a wgmma changed before the wgmma.wait"},  // K at 73728 + 17556
      {"a key element of the latest group stored after wait_group 1", Load::stores,
       Issue::two_groups_store_into_latest, "read by a wgmma changed before the wgmma.wait"},
      {"one warp skips the MMAs", Load::stores, Issue::warp_skips,
       "of threads 0-127: 96 of 128 arrived"},
      {"a block of three warps", Load::stores, Issue::cute,
       "is not complete in a block of 96 threads", 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(this->run_score(c.load, c.issue, c.threads), cudaSuccess);
    EXPECT_TRUE(reported(c.report))
        << (vesk::sim::reports().empty() ? "no report" : vesk::sim::reports()[0]);
    vesk::sim::reset_device();
  }
}

TYPED_TEST(WgmmaKernel, ValueProductOfBothWarpgroupsAccumulatesOntoTheRegisters) {
  using E = TypeParam;
  const auto p = random_matrix<E>(64 * 64, 0, 1, 21);
  std::vector<float> init(64 * 512), o(64 * 512, -1.0f);
  for (int i = 0; i < 64 * 512; ++i) init[i] = float(i % 61) - 30.0f;
  std::vector<std::uint64_t> desc(8, 0);
  ASSERT_EQ(
      launch(value_kernel<E>, 256, kTileBytes,
             ValueArgs<E>{this->k.data(), p.data(), init.data(), o.data(), desc.data(), false}),
      cudaSuccess);
  EXPECT_TRUE(vesk::sim::reports().empty());
  const Check chk = compare(
      o, 64, 512, 64, [&](int r, int j) { return double(float(p[r * 64 + j])); },
      [&](int n, int j) { return double(float(this->k[j * kCols + n])); }, init.data());
  EXPECT_EQ(chk.bad, 0) << "worst error " << chk.worst;
  for (int wg = 0; wg < 2; ++wg)
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(desc[4 * wg + s], kVDesc | ((32768u * wg + 2048u * s) >> 4))
          << "warpgroup " << wg << " step " << s;
}

TYPED_TEST(WgmmaKernel, ChangingRegisterABeforeTheWaitIsReported) {
  using E = TypeParam;
  const auto p = random_matrix<E>(64 * 64, 0, 1, 22);
  std::vector<float> init(64 * 512, 0.0f), o(64 * 512);
  std::vector<std::uint64_t> desc(8);
  EXPECT_NE(
      launch(value_kernel<E>, 256, kTileBytes,
             ValueArgs<E>{this->k.data(), p.data(), init.data(), o.data(), desc.data(), true}),
      cudaSuccess);
  EXPECT_TRUE(reported("changed A register 2 of a wgmma before the wgmma.wait"));
}

// Register ownership: from issue to the covering wait the accumulators belong to the MMA; between
// wgmma.fence and the MMA neither its accumulators nor its A registers may change. A write to a
// thread's own registers before the fence is the correct pattern and stays clean.
TYPED_TEST(WgmmaKernel, RegistersOwnedByAnMmaMustNotChange) {
  struct Case {
    const char* name;
    Issue issue;
    const char* report;  // null: clean, and the product still matches
  };
  const Case cases[] = {
      {"accumulator written between commit and wait", Issue::acc_written_before_wait,
       "thread 5 wrote accumulator register 3 of a wgmma before the wgmma.wait that covers it"},
      {"accumulator written between two MMAs of one chain", Issue::acc_written_inside_chain,
       "thread 9 wrote accumulator register 0 of a wgmma before the wgmma.wait that covers it"},
      {"accumulator written after wgmma.fence", Issue::acc_written_after_fence,
       "thread 70 changed accumulator register 9 between wgmma.fence and the wgmma that uses it"},
      {"accumulator written after the third wgmma.fence on the same registers",
       Issue::acc_written_after_third_fence,
       "thread 70 changed accumulator register 9 between wgmma.fence and the wgmma that uses it"},
      {"accumulator written before wgmma.fence", Issue::acc_written_before_fence, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cudaError_t e = this->run_score(Load::stores, c.issue);
    if (c.report == nullptr) {
      EXPECT_EQ(e, cudaSuccess);
      EXPECT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports()[0];
      EXPECT_EQ(this->score_check().bad, 0);
    } else {
      EXPECT_NE(e, cudaSuccess);
      EXPECT_TRUE(reported(c.report))
          << (vesk::sim::reports().empty() ? "no report" : vesk::sim::reports()[0]);
    }
    vesk::sim::reset_device();
  }
}

TYPED_TEST(WgmmaKernel, ChangingRegisterABetweenFenceAndMmaIsReported) {
  using E = TypeParam;
  const auto p = random_matrix<E>(64 * 64, 0, 1, 23);
  std::vector<float> init(64 * 512, 0.0f), o(64 * 512);
  std::vector<std::uint64_t> desc(8);
  ValueArgs<E> args{this->k.data(), p.data(), init.data(), o.data(), desc.data(), false};
  args.change_p_after_fence = true;
  EXPECT_NE(launch(value_kernel<E>, 256, kTileBytes, args), cudaSuccess);
  EXPECT_TRUE(
      reported("thread 40 changed A register 2 between wgmma.fence and the wgmma that reads it"))
      << (vesk::sim::reports().empty() ? "no report" : vesk::sim::reports()[0]);
}

// warpgroup_fence_operand: a register of a fenced fragment that changed since the last fence on
// it, before an MMA reads it, is reported (on the GPU the compiler may move that access across the
// MMA); fenced again after the change, the same kernel is clean and its product right.
TYPED_TEST(WgmmaKernel, RegistersChangedSinceTheirFenceOperandAreReported) {
  using E = TypeParam;
  const auto p = random_matrix<E>(64 * 64, 0, 1, 24);
  struct Case {
    const char* name;
    Issue issue;  // score kernel (accumulators), or Issue::hand for the value kernel (A registers)
    bool fence_again;
    const char* report;  // null: clean
  };
  const Case cases[] = {
      {"accumulator changed after its fence_operand", Issue::acc_changed_after_fence_operand, false,
       "thread 70 changed accumulator register 9 after its last warpgroup_fence_operand and before "
       "the wgmma that "
       "uses it"},
      {"accumulator fenced again after the change", Issue::acc_fenced_again_after_change, true,
       nullptr},
      {"A register changed after its fence_operand", Issue::hand, false,
       "thread 40 changed A register 2 after its last warpgroup_fence_operand and before the wgmma "
       "that reads it"},
      {"A register fenced again after the change", Issue::hand, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cudaError_t e;
    std::vector<float> init(64 * 512, 0.0f), o(64 * 512, -1.0f);
    std::vector<std::uint64_t> desc(8);
    if (c.issue != Issue::hand) {
      e = this->run_score(Load::stores, c.issue);
    } else {
      ValueArgs<E> args{this->k.data(), p.data(), init.data(), o.data(), desc.data(), false};
      args.fence_p = true;
      args.fence_p_again = c.fence_again;
      e = launch(value_kernel<E>, 256, kTileBytes, args);
    }
    if (c.report != nullptr) {
      EXPECT_NE(e, cudaSuccess);
      EXPECT_TRUE(reported(c.report))
          << (vesk::sim::reports().empty() ? "no report" : vesk::sim::reports()[0]);
    } else {
      EXPECT_EQ(e, cudaSuccess);
      EXPECT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports()[0];
      if (c.issue != Issue::hand) {
        EXPECT_EQ(this->score_check().bad, 0);
      } else {
        // Thread 40 of each warpgroup changed the same element of its copy of P (the high half of
        // A register 2): the product is that of the changed P.
        std::vector<E> changed = p;
        const auto rc = a_register_coord(40, 2, 1);
        changed[rc.row * 64 + rc.col] = E(0.5f) + changed[rc.row * 64 + rc.col];
        const Check chk = compare(
            o, 64, 512, 64, [&](int r, int j) { return double(float(changed[r * 64 + j])); },
            [&](int n, int j) { return double(float(this->k[j * kCols + n])); }, init.data());
        EXPECT_EQ(chk.bad, 0) << "worst error " << chk.worst;
      }
    }
    vesk::sim::reset_device();
  }
}

// ------------------------------------------------------------- small N: keys as M, rows as N

// The small-row attention path's two products with N = 8, 16 or 32 query rows:
//   S^T = K Q^T    A = key tile (64 x 576, K-major), B = query tile (N x 576, K-major)
//   O^T = V^T P^T  A = value view of the key tile (512 x 64, MN-major), B = P^T (N x 64, K-major)
// through CuTe's partitions (or, for O^T, hand-built descriptors of the value view).
enum class SmallIssue { cute, hand, hand_k_major };

template <class E>
struct SmallArgs {
  const E* k;           // 64 x 576 row-major
  const E* q;           // N x 576
  const E* p;           // N x 64 (P^T rows: one query row over the 64 keys)
  float* st;            // 64 x N
  float* ot;            // 512 x N
  std::uint64_t* desc;  // thread 0: 32 value descriptors (m-tile mt, key step kk at 4 mt + kk)
  SmallIssue issue;
};

template <class E, int N, G::Major A, G::Major B>
using SmallAtom = std::conditional_t<std::is_same_v<E, cutlass::bfloat16_t>,
                                     typename vesk::dev::SmallGmmaSS<N, A, B>::bf16,
                                     typename vesk::dev::SmallGmmaSS<N, A, B>::f16>;

template <class E, int N>
VESK_KERNEL(128)
small_kernel(SmallArgs<E> a) {
  VESK_DYNAMIC_SHARED(E, smem);
  using QLayout = decltype(tile_to_shape(G::Layout_K_SW128_Atom<E>{}, Shape<Int<N>, Int<576>>{}));
  using PLayout = decltype(tile_to_shape(G::Layout_K_SW128_Atom<E>{}, Shape<Int<N>, _64>{}));
  Tensor sK = make_tensor(make_smem_ptr(smem), TileLayout<E>{});
  Tensor sQ = make_tensor(make_smem_ptr(smem + kRows * kCols), QLayout{});
  Tensor sP = make_tensor(make_smem_ptr(smem + kRows * kCols + N * kCols), PLayout{});
  const int t = threadIdx.x;
  load_tile(sK, a.k, true, t, 128);
  vesk::dev::cp_async_commit();
  for (int i = t; i < N * kCols; i += 128) sQ(i / kCols, i % kCols) = a.q[i];
  for (int i = t; i < N * 64; i += 128) sP(i / 64, i % 64) = a.p[i];
  vesk::dev::cp_async_wait<0>();
  vesk::dev::fence_view_async_shared();
  __syncthreads();

  // S^T = K Q^T.
  auto mma_s = make_tiled_mma(SmallAtom<E, N, G::Major::K, G::Major::K>{});
  auto thr_s = mma_s.get_thread_slice(t);
  Tensor tK = thr_s.partition_fragment_A(sK);  // (1, 1, 36)
  Tensor tQ = thr_s.partition_fragment_B(sQ);
  Tensor acc_s = partition_fragment_C(mma_s, Shape<_64, Int<N>>{});  // N / 2 floats
  vesk::dev::warpgroup_arrive();
  mma_s.accumulate_ = G::ScaleOut::Zero;
  for (int kk = 0; kk < size<2>(tK); ++kk) {
    cute::gemm(mma_s, tK(_, _, kk), tQ(_, _, kk), acc_s);
    mma_s.accumulate_ = G::ScaleOut::One;
  }
  vesk::dev::warpgroup_commit_batch();

  // O^T = V^T P^T, the eight m64 tiles of value columns in one chain per tile.
  Tensor sV = make_tensor(make_smem_ptr(smem), VLayout<E>{});  // (512, 64)
  using AtomO = SmallAtom<E, N, G::Major::MN, G::Major::K>;
  auto mma_o = make_tiled_mma(AtomO{});
  auto thr_o = mma_o.get_thread_slice(t);
  Tensor tV = thr_o.partition_fragment_A(sV);                         // (1, 8, 4)
  Tensor tP = thr_o.partition_fragment_B(sP);                         // (1, 1, 4)
  Tensor acc_o = partition_fragment_C(mma_o, Shape<_512, Int<N>>{});  // (N / 2, 8, 1)
  if (t == 0)
    for (int mt = 0; mt < 8; ++mt)
      for (int kk = 0; kk < 4; ++kk) a.desc[4 * mt + kk] = tV(0, mt, kk).desc_;
  vesk::dev::warpgroup_arrive();
  if (a.issue == SmallIssue::cute) {
    mma_o.accumulate_ = G::ScaleOut::Zero;
    for (int kk = 0; kk < 4; ++kk) {
      cute::gemm(mma_o, tV(_, _, kk), tP(_, _, kk), acc_o);
      mma_o.accumulate_ = G::ScaleOut::One;
    }
  } else {
    // The value view by hand: m-tile mt at 8192 mt (its 64-column chunk), key step kk at 2048 kk.
    const auto base = static_cast<std::uint32_t>(__cvta_generic_to_shared(smem));
    for (int mt = 0; mt < 8; ++mt) {
      Tensor acc_mt = acc_o(_, mt, 0);
      for (int kk = 0; kk < 4; ++kk) {
        const std::uint64_t da = kVDesc | ((base + 8192u * mt + 2048u * kk) >> 4);
        const std::uint64_t db = tP(0, 0, kk).desc_;
        if (a.issue == SmallIssue::hand)
          fma_ss<AtomO>(da, db, acc_mt, kk > 0, std::make_index_sequence<N / 2>{});
        else  // the same descriptors under the K-major (untransposed) instruction
          fma_ss<SmallAtom<E, N, G::Major::K, G::Major::K>>(da, db, acc_mt, kk > 0,
                                                            std::make_index_sequence<N / 2>{});
      }
    }
  }
  vesk::dev::warpgroup_commit_batch();
  vesk::dev::warpgroup_wait<0>();
  Tensor gS = make_tensor(make_gmem_ptr(a.st), make_layout(Shape<_64, Int<N>>{}, LayoutRight{}));
  Tensor tS = thr_s.partition_C(gS);
  for (int i = 0; i < size(acc_s); ++i) tS(i) = acc_s(i);
  Tensor gO = make_tensor(make_gmem_ptr(a.ot), make_layout(Shape<_512, Int<N>>{}, LayoutRight{}));
  Tensor tO = thr_o.partition_C(gO);
  for (int i = 0; i < size(acc_o); ++i) tO(i) = acc_o(i);
}

template <class E, int N>
void expect_small_products() {
  SCOPED_TRACE("N = " + std::to_string(N));
  const auto k = random_matrix<E>(kRows * kCols, -1, 1, 41 + N);
  const auto q = random_matrix<E>(N * kCols, -1, 1, 42 + N);
  const auto p = random_matrix<E>(N * 64, 0, 1, 43 + N);
  const std::size_t smem = kTileBytes + N * kCols * 2 + N * 64 * 2;
  auto run = [&](SmallIssue issue, std::vector<float>& st, std::vector<float>& ot,
                 std::vector<std::uint64_t>& desc) {
    vesk::sim::reset_device();
    st.assign(64 * N, -1.0f);
    ot.assign(512 * N, -1.0f);
    desc.assign(32, 0);
    return launch(
        small_kernel<E, N>, 128, smem,
        SmallArgs<E>{k.data(), q.data(), p.data(), st.data(), ot.data(), desc.data(), issue});
  };
  auto check_s = [&](const std::vector<float>& st) {
    return compare(
        st, 64, N, kCols, [&](int r, int j) { return double(float(k[r * kCols + j])); },
        [&](int n, int j) { return double(float(q[n * kCols + j])); });
  };
  auto check_o = [&](const std::vector<float>& ot) {
    return compare(
        ot, 512, N, 64, [&](int m, int j) { return double(float(k[j * kCols + m])); },
        [&](int n, int j) { return double(float(p[n * 64 + j])); });
  };
  std::vector<float> st, ot;
  std::vector<std::uint64_t> desc;
  for (SmallIssue issue : {SmallIssue::cute, SmallIssue::hand}) {
    SCOPED_TRACE(issue == SmallIssue::cute ? "CuTe gemm" : "hand-built value descriptors");
    ASSERT_EQ(run(issue, st, ot, desc), cudaSuccess);
    EXPECT_TRUE(vesk::sim::reports().empty())
        << (vesk::sim::reports().empty() ? "" : vesk::sim::reports()[0]);
    const Check cs = check_s(st), co = check_o(ot);
    EXPECT_EQ(cs.bad, 0) << "S^T worst error " << cs.worst;
    EXPECT_EQ(co.bad, 0) << "O^T worst error " << co.worst;
  }
  // CuTe's descriptors of the MN-major A operand are the value view's hand values, but for LBO:
  // an m64 A operand holds one 64-element group along M, so CuTe leaves it 0 (the hand
  // descriptors' 8192 is never applied either).
  constexpr std::uint64_t kVtDesc = kVDesc & ~(std::uint64_t(0x3FFF) << 16);
  for (int mt = 0; mt < 8; ++mt)
    for (int kk = 0; kk < 4; ++kk)
      EXPECT_EQ(desc[4 * mt + kk], kVtDesc | ((8192u * mt + 2048u * kk) >> 4))
          << "m-tile " << mt << " step " << kk;
  // The transpose flag of A decides how the bytes are read: K-major over the value view is wrong.
  ASSERT_EQ(run(SmallIssue::hand_k_major, st, ot, desc), cudaSuccess);
  EXPECT_GT(check_o(ot).bad, 512 * N / 2);
  vesk::sim::reset_device();
}

TYPED_TEST(WgmmaKernel, SmallNProductsWithTransposedAMatchReference) {
  expect_small_products<TypeParam, 8>();
  expect_small_products<TypeParam, 16>();
  expect_small_products<TypeParam, 32>();
}

// ------------------------------------------------------------------ registered global buffers

struct CopyArgs {
  const unsigned char* src;  // 16-byte aligned
  bool zero_fill;
  int* done;
};

// One thread copies 16 bytes from src into shared memory by cp.async.
VESK_KERNEL(32) copy_kernel(CopyArgs a) {
  VESK_DYNAMIC_SHARED(unsigned char, smem);
  if (threadIdx.x == 0) {
    vesk::sim::cp_async_16(smem, a.src, a.zero_fill);
    vesk::dev::cp_async_wait<0>();
    *a.done = 1;
  }
}

// A registered tensor of 64 rows of 64 bytes inside a larger heap block: a cp.async one row past
// its end stays inside the block (no sanitizer sees it) and must be reported.
TEST(GlobalBounds, CpAsyncOutsideTheRegisteredBuffersIsReported) {
  alignas(64) static unsigned char heap[68 * 64];
  unsigned char* tensor = heap + 2 * 64;  // rows 0..63 of the tensor; two rows either side
  int done = 0;
  struct Case {
    const char* name;
    const unsigned char* src;
    bool zero_fill;
    bool registered;
    const char* report;  // null: the copy runs
  };
  const Case cases[] = {
      {"last row of the tensor", tensor + 63 * 64 + 48, false, true, nullptr},
      {"first byte of the tensor", tensor, false, true, nullptr},
      {"one row past the end", tensor + 64 * 64, false, true,
       "starts 0 bytes past the end of 'tensor' (4096 bytes"},
      {"two rows past the end", tensor + 65 * 64 + 16, false, true,
       "starts 80 bytes past the end of 'tensor'"},
      {"one row before the start", tensor - 64, false, true,
       "starts 64 bytes before the start of 'tensor'"},
      {"zero-fill reads no source", tensor + 64 * 64, true, true, nullptr},
      {"nothing registered", tensor + 64 * 64, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::sim::reset_device();
    done = 0;
    cudaError_t e;
    {
      vesk::sim::GlobalBuffers globals;
      if (c.registered) globals.add(tensor, 64 * 64, "tensor").add(&done, sizeof done, "done");
      e = launch(copy_kernel, 32, 1024, CopyArgs{c.src, c.zero_fill, &done});
    }
    if (c.report == nullptr) {
      EXPECT_EQ(e, cudaSuccess);
      EXPECT_EQ(done, 1);
      EXPECT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports()[0];
    } else {
      EXPECT_NE(e, cudaSuccess);
      EXPECT_EQ(done, 0);
      EXPECT_TRUE(reported(c.report))
          << (vesk::sim::reports().empty() ? "no report" : vesk::sim::reports()[0]);
      EXPECT_TRUE(reported("cp.async source")) << vesk::sim::reports()[0];
    }
  }
  // The scope has ended: the same copy one row past is no longer checked.
  vesk::sim::reset_device();
  EXPECT_EQ(launch(copy_kernel, 32, 1024, CopyArgs{tensor + 64 * 64, false, &done}), cudaSuccess);
  vesk::sim::reset_device();
}

struct RangeArgs {
  // Three registered buffers: [base, base + 256), [base + 512, base + 768), [base + 1008, base +
  // 1024).
  const unsigned char* base;
  int* known;  // per probe: 1 known, 0 not
  char (*why)[512];
};

// global_range_known as a kernel thread calls it for ordinary loads and stores.
VESK_KERNEL(32) range_kernel(RangeArgs a) {
  if (threadIdx.x != 0) return;
  // The last probe lies 2^36 bytes past the start of the buffers (never formed as a pointer
  // into them: integer arithmetic).
  const std::pair<std::uint64_t, int> probes[] = {
      {0, 256},   {255, 1}, {250, 8},
      {256, 4},   {300, 4}, {508, 8},
      {512, 256}, {768, 1}, {std::uint64_t(1) << 36, 16}};
  for (int i = 0; i < 9; ++i) {
    std::string why;
    const auto* at = reinterpret_cast<const unsigned char*>(
        reinterpret_cast<std::uintptr_t>(a.base) + probes[i].first);
    a.known[i] = vesk::sim::internal::global_range_known(at, probes[i].second, &why);
    std::snprintf(a.why[i], sizeof a.why[i], "%s", why.c_str());
  }
}

TEST(GlobalBounds, RangeQueryNamesTheNearestBuffer) {
  alignas(64) static unsigned char heap[1024];
  int known[9] = {};
  char why[9][512] = {};
  vesk::sim::reset_device();
  {
    vesk::sim::GlobalBuffers globals;
    globals.add(heap, 256, "a").add(heap + 512, 256, "b").add(heap + 1008, 16, "c");
    ASSERT_EQ(launch(range_kernel, 32, 0, RangeArgs{heap, known, why}), cudaSuccess);
  }
  const int expect_known[9] = {1, 1, 0, 0, 0, 0, 1, 0, 0};
  // A range far past every buffer is named by the nearest one and by the one it lies nearest to
  // for its size (as a wrapped index into it would), here 'b' over the smaller 'c'.
  const char* expect_why[9] = {"",
                               "",
                               "starts inside 'a' and ends 2 bytes past its end",
                               "starts 0 bytes past the end of 'a'",
                               "starts 44 bytes past the end of 'a'",
                               "starts 4 bytes before the start of 'b'",
                               "",
                               "starts 0 bytes past the end of 'b'",
                               "past the end of 'c' (16 bytes at 0x"};
  const std::string wild = std::string(why[8]);
  EXPECT_NE(wild.find("nearest for its size to 'b' (256 bytes at 0x"), std::string::npos) << wild;
  EXPECT_NE(wild.find("whose start it lies " + std::to_string((std::uint64_t(1) << 36) - 512) +
                      " bytes past"),
            std::string::npos)
      << wild;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(std::string(why[i]).find("far from every buffer"), std::string::npos) << why[i];
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(known[i], expect_known[i]);
    EXPECT_NE(std::string(why[i]).find(expect_why[i]), std::string::npos) << why[i];
  }
  vesk::sim::reset_device();
}

// ------------------------------------------------------- every swizzle mode and major-ness

struct LayoutArgs {
  const cutlass::bfloat16_t* a;  // 64 x 64 row-major (m, k)
  const cutlass::bfloat16_t* b;  // 64 x 64 row-major (n, k)
  float* s;                      // 64 x 64
};

// S = A B^T from 64 x 64 shared tiles in the given CuTe GMMA layout atoms, through CuTe's own
// descriptors: the simulator's reading of each swizzle mode must agree with CuTe's layouts.
template <G::Major MA, G::Major MB, class AtomA, class AtomB>
VESK_KERNEL(128)
layout_kernel(LayoutArgs p) {
  using E = cutlass::bfloat16_t;
  VESK_DYNAMIC_SHARED(E, smem);
  Tensor sA = make_tensor(make_smem_ptr(smem), tile_to_shape(AtomA{}, Shape<_64, _64>{}));
  Tensor sB = make_tensor(make_smem_ptr(smem + 64 * 64), tile_to_shape(AtomB{}, Shape<_64, _64>{}));
  const int tid = threadIdx.x;
  for (int i = tid; i < 64 * 64; i += 128) {
    sA(i / 64, i % 64) = p.a[i];
    sB(i / 64, i % 64) = p.b[i];
  }
  vesk::dev::fence_view_async_shared();
  __syncthreads();
  auto mma = make_tiled_mma(vesk::dev::MMA_64x64x16_F32BF16BF16_SS<MA, MB>{});
  auto thr = mma.get_thread_slice(tid);
  Tensor tA = thr.partition_fragment_A(sA);
  Tensor tB = thr.partition_fragment_B(sB);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  vesk::dev::warpgroup_arrive();
  mma.accumulate_ = G::ScaleOut::Zero;
  for (int k = 0; k < size<2>(tA); ++k) {
    cute::gemm(mma, tA(_, _, k), tB(_, _, k), acc);
    mma.accumulate_ = G::ScaleOut::One;
  }
  vesk::dev::warpgroup_commit_batch();
  vesk::dev::warpgroup_wait<0>();
  Tensor tS = thr.partition_C(
      make_tensor(make_gmem_ptr(p.s), make_layout(Shape<_64, _64>{}, LayoutRight{})));
  for (int i = 0; i < size(acc); ++i) tS(i) = acc(i);
}

template <G::Major MA, G::Major MB, class AtomA, class AtomB>
void expect_layout_product(const char* name) {
  SCOPED_TRACE(name);
  using E = cutlass::bfloat16_t;
  vesk::sim::reset_device();
  const auto a = random_matrix<E>(64 * 64, -1, 1, 31), b = random_matrix<E>(64 * 64, -1, 1, 32);
  std::vector<float> s(64 * 64, -1.0f);
  ASSERT_EQ(launch(layout_kernel<MA, MB, AtomA, AtomB>, 128, 4 * 64 * 64,
                   LayoutArgs{a.data(), b.data(), s.data()}),
            cudaSuccess);
  const Check chk = compare(
      s, 64, 64, 64, [&](int r, int j) { return double(float(a[r * 64 + j])); },
      [&](int n, int j) { return double(float(b[n * 64 + j])); });
  EXPECT_EQ(chk.bad, 0) << "worst error " << chk.worst;
  vesk::sim::reset_device();
}

TEST(WgmmaLayouts, EverySwizzleModeAndMajorReadsCuteLayouts) {
  using E = cutlass::bfloat16_t;
  constexpr G::Major K = G::Major::K, MN = G::Major::MN;
  expect_layout_product<K, K, G::Layout_K_SW128_Atom<E>, G::Layout_K_SW128_Atom<E>>("K SW128");
  expect_layout_product<K, K, G::Layout_K_SW64_Atom<E>, G::Layout_K_SW64_Atom<E>>("K SW64");
  expect_layout_product<K, K, G::Layout_K_SW32_Atom<E>, G::Layout_K_SW32_Atom<E>>("K SW32");
  expect_layout_product<K, K, G::Layout_K_INTER_Atom<E>, G::Layout_K_INTER_Atom<E>>("K no swizzle");
  expect_layout_product<MN, MN, G::Layout_MN_SW128_Atom<E>, G::Layout_MN_SW128_Atom<E>>("MN SW128");
  expect_layout_product<MN, MN, G::Layout_MN_SW64_Atom<E>, G::Layout_MN_SW64_Atom<E>>("MN SW64");
  expect_layout_product<MN, MN, G::Layout_MN_SW32_Atom<E>, G::Layout_MN_SW32_Atom<E>>("MN SW32");
  expect_layout_product<MN, MN, G::Layout_MN_INTER_Atom<E>, G::Layout_MN_INTER_Atom<E>>(
      "MN no swizzle");
  expect_layout_product<K, MN, G::Layout_K_SW64_Atom<E>, G::Layout_MN_SW32_Atom<E>>(
      "K SW64 x MN SW32");
}

}  // namespace
