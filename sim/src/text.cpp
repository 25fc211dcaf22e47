// Names in the simulator's reports (see text.h).
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "core.h"

namespace vesk::sim::core {

// Builds each name as a fresh string, through snprintf into a fixed stack buffer or by joining
// std::to_string pieces. The thread, warp and warpgroup names all append or prepend block_name of
// the block's own index, and address_range is built from address. Indices go straight into the
// block's arrays without a range check, so callers must pass valid ones.
std::string block_name(uint3 index) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%u,%u,%u)", index.x, index.y, index.z);
  return buf;
}

// Dimension x runs fastest: in a 3 x 2 x 2 grid, linear 7 gives x = 7 % 3 = 1, y = 2 % 2 = 0, z =
// 7 / 6 = 1. The grid's x and y must not be zero, as both divide.
std::string block_name(std::uint64_t linear, dim3 grid) {
  const std::uint64_t gx = grid.x, gy = grid.y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "block (%llu,%llu,%llu)",
                static_cast<unsigned long long>(linear % gx),
                static_cast<unsigned long long>((linear / gx) % gy),
                static_cast<unsigned long long>(linear / (gx * gy)));
  return buf;
}

std::string thread_name(const Block& b, int t) {
  const uint3& i = b.threads[t].idx;
  char buf[64];
  std::snprintf(buf, sizeof buf, "thread %d (%u,%u,%u) of ", t, i.x, i.y, i.z);
  return buf + block_name(b.block_idx);
}

std::string warp_name(const Block& b, int w) {
  // The last warp may be short: with 40 threads, warp 1 is 32-39.
  const int first = 32 * w, last = std::min(b.nthreads, first + 32) - 1;
  return "warp " + std::to_string(w) + " (threads " + std::to_string(first) + "-" +
         std::to_string(last) + ") of " + block_name(b.block_idx);
}

std::string warpgroup_name(const Block& b, int t) {
  return block_name(b.block_idx) + " warpgroup " + std::to_string(t / 128);
}

std::string mbarrier_name(const Block& b, int index) {
  return "mbarrier " + std::to_string(index) + " (shared offset " +
         std::to_string(b.mbarriers[index].offset) + ")";
}

std::string thread_ranges(const std::vector<int>& ts_in) {
  std::vector<int> ts = ts_in;
  std::sort(ts.begin(), ts.end());
  std::string out;
  for (std::size_t i = 0; i < ts.size();) {
    // Extends j while the next number is exactly one higher. A duplicate therefore ends a run:
    // 5,5,6 gives "5,5-6".
    std::size_t j = i;
    while (j + 1 < ts.size() && ts[j + 1] == ts[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(ts[i]);
    if (j > i) out += "-" + std::to_string(ts[j]);
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

std::string byte_range(std::uint64_t lo, std::uint64_t hi) {
  return "[" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
}

std::string address_range(std::uint64_t lo, std::uint64_t hi) {
  return "[" + address(lo) + ", " + address(hi) + ")";
}

std::string address(std::uint64_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
  return buf;
}

std::string hex64(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string pointer(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

}  // namespace vesk::sim::core
