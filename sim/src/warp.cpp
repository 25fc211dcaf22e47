// Collectives of a block's threads: __syncwarp and the shuffles of one warp, and the generic
// collective over a range of threads that the warpgroup MMA's covering wait is built on. The
// last arriver completes the collective while every other participant is suspended.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"

namespace vesk::sim::core {

namespace {
// Makes threads meet, lets one of them do the shared work, and then wakes the rest. syncwarp and
// both shuffles go through warp_collective, whose meeting state is the warp's single WarpSlot;
// collective instead keeps one record per thread range in b.collectives and runs a callback. In
// both, arrivals must agree on what they are calling, and the state is cleared before another
// thread can run, so the next meeting starts empty. The mode numbers arrive as plain ints through
// shfl_bytes, so they must match its callers.
enum ShuffleMode { kIdx = 0, kUp = 1, kDown = 2, kXor = 3 };
}  // namespace

// Besides meeting, the lanes hand over pointers to their input and output, and the last arriver
// copies between them. The mask checks come first because the number of arrivals awaited is the
// mask's bit count: a lane that does not exist would never arrive.
static void warp_collective(WarpSlot::Kind kind, unsigned mask, const void* in, void* out,
                            std::size_t bytes, int mode, int arg, int width) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  const int w = t / 32, lane = t % 32;
  const int present_lanes = std::min(32, b.nthreads - w * 32);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for a full warp. In a
  // block of 40 threads, warp 1 has 8 lanes and present is 0xff.
  const unsigned present = present_lanes == 32 ? ~0u : ((1u << present_lanes) - 1);
  const char* name = kind == WarpSlot::syncwarp ? "__syncwarp" : shuffle_name(mode);
  char buf[256];
  if (!(mask & (1u << lane))) {
    std::snprintf(buf, sizeof buf, ": %s with mask 0x%08x, which excludes the calling lane %d",
                  name, mask, lane);
    b.fail(thread_name(b, t) + buf);
  }
  if (mask & ~present) {
    std::snprintf(buf, sizeof buf,
                  ": %s with mask 0x%08x names lanes that do not exist (warp has %d)", name, mask,
                  present_lanes);
    b.fail(thread_name(b, t) + buf);
  }
  // A power of two lets width - 1 act as a bit mask when the segments are computed.
  if (kind == WarpSlot::shuffle && (width < 1 || width > 32 || (width & (width - 1)) != 0)) {
    std::snprintf(buf, sizeof buf, ": %s with width %d (a power of two up to 32)", name, width);
    b.fail(thread_name(b, t) + buf);
  }
  WarpSlot& s = b.warps[w];
  // The first arriver sets the terms and later lanes must match them. arg is left out of the
  // comparison, as each lane may pass its own.
  if (s.arrived == 0) {
    s.kind = kind;
    s.mask = mask;
    s.bytes = bytes;
    s.mode = mode;
    s.width = width;
  } else if (s.kind != kind || s.mask != mask || s.bytes != bytes || s.mode != mode ||
             s.width != width) {
    std::vector<int> lanes;
    for (int x : s.waiters) lanes.push_back(x % 32);
    std::snprintf(buf, sizeof buf,
                  ": lanes of warp %d disagree: lane %d calls %s with mask 0x%08x while lanes ", w,
                  lane, name, mask);
    std::string msg = thread_name(b, t) + buf + thread_ranges(lanes);
    std::snprintf(buf, sizeof buf, " wait in %s with mask 0x%08x",
                  s.kind == WarpSlot::syncwarp ? "__syncwarp" : shuffle_name(s.mode), s.mask);
    b.fail(msg + buf);
  }
  // Pointers are kept, not values: what they point to must stay valid until the lane resumes.
  s.in[lane] = in;
  s.out[lane] = out;
  s.arg[lane] = arg;
  if (++s.arrived < std::popcount(mask)) {
    s.waiters.push_back(t);
    // Nothing is left to do after waking, because the last arriver has already written this lane's
    // output.
    b.yield(WaitKind::warp, w);
    return;
  }
  if (kind == WarpSlot::shuffle) {
    for (int l = 0; l < 32; ++l) {
      if (!(mask & (1u << l))) continue;
      // Lane 13 with width 8 belongs to segment 8 to 15.
      const int seg_first = l & ~(width - 1), seg_last = seg_first + width - 1;
      const int a = s.arg[l];
      int src = l;
      // For lane 13 with width 8, kIdx with 10 reads 8 + 2 = 10, kUp with 6 would reach 7 and
      // kDown with 3 would reach 16, so both fall back to lane 13 itself. Xor tests only the upper
      // end, so 13 ^ 8 = 5 reads from an earlier segment.
      switch (mode) {
        case kIdx:
          src = seg_first + (a & (width - 1));
          break;
        case kUp:
          src = l - a >= seg_first ? l - a : l;
          break;
        case kDown:
          src = l + a <= seg_last ? l + a : l;
          break;
        default:
          src = (l ^ a) <= seg_last ? (l ^ a) : l;
          break;
      }
      // A negative argument can push src past the warp, so the range is tested before src is used
      // as a shift.
      if (src < 0 || src > 31 || !(mask & (1u << src))) {
        std::snprintf(
            buf, sizeof buf,
            ": %s in warp %d: lane %d reads lane %d, which does not take part (mask 0x%08x)", name,
            w, l, src, mask);
        b.fail(thread_name(b, t) + buf);
      }
      // Copies run in lane order, so no output may share storage with an input that a later lane
      // still reads.
      std::memcpy(s.out[l], s.in[src], bytes);
    }
  }
  // Observed flavour: the lanes synchronise.
  VESK_OBSERVE_HOOK(warp_sync(b, w, mask, kind == WarpSlot::shuffle ? mode : -1));
  for (int x : s.waiters) b.make_ready(x);
  s.waiters.clear();
  s.arrived = 0;
  s.kind = WarpSlot::none;
  b.switch_point();
}

}  // namespace vesk::sim::core

namespace vesk::sim {
using namespace core;

// The fixed zeros and width 32 leave only the kind and the mask for lanes to disagree on.
void syncwarp(unsigned mask) {
  warp_collective(WarpSlot::syncwarp, mask, nullptr, nullptr, 0, 0, 0, 32);
}

void shfl_bytes(int mode, unsigned mask, const void* value, void* out, std::size_t bytes, int arg,
                int width) {
  warp_collective(WarpSlot::shuffle, mask, value, out, bytes, mode, arg, width);
}

void shfl_xor_bytes(unsigned mask, const void* value, void* out, std::size_t bytes, int lane_mask,
                    int width) {
  warp_collective(WarpSlot::shuffle, mask, value, out, bytes, kXor, lane_mask, width);
}

namespace internal {

// Each participant passes its own callback, but only the last arriver's is run.
void collective(int key, int first, int count, const std::function<void()>& complete) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  b.switch_point();
  const int t = b.current;
  if (t < first || t >= first + count || first < 0 || first + count > b.nthreads)
    b.fail(thread_name(b, t) + ": collective " + std::to_string(key) + " over threads " +
           std::to_string(first) + "-" + std::to_string(first + count - 1) +
           " does not include the caller");
  std::size_t i = 0;
  for (; i < b.collectives.size(); ++i) {
    const Collective& c = b.collectives[i];
    // The record is found by range alone, so a different key on the same range is reported as a
    // disagreement and does not open a second meeting.
    if (c.first == first && c.count == count) break;
  }
  if (i == b.collectives.size()) {
    b.collectives.push_back(Collective{key, first, count, 0, {}});
  } else if (b.collectives[i].key != key) {
    b.fail(thread_name(b, t) + ": threads " + std::to_string(first) + "-" +
           std::to_string(first + count - 1) + " disagree: the caller reaches collective " +
           std::to_string(key) + " while threads " + thread_ranges(b.collectives[i].waiters) +
           " wait in collective " + std::to_string(b.collectives[i].key));
  }
  Collective& c = b.collectives[i];
  if (++c.arrived < count) {
    c.waiters.push_back(t);
    // Other threads may grow or erase from the vector during the yield, so c must not be touched
    // afterwards.
    b.yield(WaitKind::collective, key);
    return;
  }
  // The waiters are moved out first because erasing the record ends the life of c.
  std::vector<int> waiters = std::move(c.waiters);
  b.collectives.erase(b.collectives.begin() + static_cast<std::ptrdiff_t>(i));
  VESK_OBSERVE_HOOK(group_sync(b, first, count));  // observed flavour: the participants synchronise
  b.in_completion = true;  // the participants' stacks are in use: no switch until it returns
  complete();
  b.in_completion = false;
  for (int x : waiters) b.make_ready(x);
  b.switch_point();
}

}  // namespace internal
}  // namespace vesk::sim
