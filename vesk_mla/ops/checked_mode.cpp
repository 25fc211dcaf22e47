// Checked mode (ops/checked_mode.h). Each check refuses CUDA-graph capture first: it reads the
// index tensors on the host.
#include "vesk_mla/ops/checked_mode.h"

#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vesk_mla/config.h"
#include "vesk_mla/launch/host_plan.h"
#include "vesk_mla/ops/heuristics.h"
#include "vesk_mla/params.h"
#include "vesk_mla/platform/device_context.h"

namespace vesk::ops {

namespace {

// Compares the values inside index tensors, copied to the host, with what the kernels may legally
// index, and throws through TORCH_CHECK on the first mismatch. The attention path runs from key
// lengths to page numbers to the plan, and each stage relies on the ones before it. Checks that
// read tensor values refuse graph capture before copying; the part count check needs only a tensor
// size and the device's multiprocessor count. Nothing is cached between calls, so each call pays
// for its own copies.
void refuse_capture() {
  TORCH_CHECK(!vesk::context::capturing(),
              "checked mode (VESK_MLA_CHECKED) reads the index tensors on the host and cannot run "
              "under CUDA-graph capture; capture with VESK_MLA_CHECKED=0");
}

// A host copy of an int32 index tensor (the tensor itself in the simulated build).
at::Tensor host_ints(const at::Tensor& t) { return t.to(at::kCPU).contiguous(); }

// Takes a tensor that is already on the host, so check_attention_values can reuse its own copy
// instead of synchronising twice.
void check_host_lengths_non_negative(const at::Tensor& seqlens_host) {
  const int* s = seqlens_host.data_ptr<int>();
  for (int64_t batch_idx = 0; batch_idx < seqlens_host.numel(); ++batch_idx)
    TORCH_CHECK(s[batch_idx] >= 0, "seqlens_k[", batch_idx, "] = ", s[batch_idx], " is negative");
}

}  // namespace

bool checked_mode() {
  const char* e = std::getenv("VESK_MLA_CHECKED");
  // Testing e[1] for the terminator makes the match exact: "10" or "1 " is not "1" and falls
  // through to the build's default.
  if (e != nullptr && e[0] == '1' && e[1] == '\0') return true;
  if (e != nullptr && e[0] == '0' && e[1] == '\0') return false;
#if defined(VESK_SIM)
  return true;
#else
  return false;
#endif
}

void check_lengths_non_negative(const at::Tensor& seqlens_k) {
  refuse_capture();
  check_host_lengths_non_negative(host_ints(seqlens_k));
}

// Expects shapes and dtypes to be validated already: the table needs one row per sequence, because
// the loops below index it by batch_idx without checking.
void check_attention_values(const at::Tensor& kcache, const at::Tensor& seqlens_k,
                            const at::Tensor& block_table,
                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                            int64_t rows_per_head_k, int64_t num_heads_k) {
  refuse_capture();
  const at::Tensor seqlens = host_ints(seqlens_k);
  const at::Tensor table = host_ints(block_table);
  const int64_t batch_size = seqlens.numel();
  const int64_t columns = table.size(1);
  const int64_t num_blocks = kcache.size(0);
  const int64_t page_block_size = vesk::config::kPageBlockSize;
  const int* s = seqlens.data_ptr<int>();
  check_host_lengths_non_negative(seqlens);
  for (int64_t batch_idx = 0; batch_idx < batch_size; ++batch_idx) {
    // This bound must hold before the table is walked: it keeps the number of used pages at or
    // below columns, so the page loop stays inside its row.
    TORCH_CHECK(s[batch_idx] <= columns * page_block_size, "seqlens_k[", batch_idx,
                "] = ", s[batch_idx], " exceeds the block table's capacity of ",
                columns * page_block_size, " keys (block_table.size(1) = ", columns, " pages of ",
                page_block_size, ")");
  }
  const int* t = table.data_ptr<int>();
  for (int64_t batch_idx = 0; batch_idx < batch_size; ++batch_idx) {
    // Rounds up to whole pages. With 64 keys a page, 130 keys give (130 + 63) / 64 = 3 pages and 0
    // keys give none. Widening first keeps the addition from overflowing for lengths near the
    // int32 maximum.
    const int64_t used =
        (static_cast<int64_t>(s[batch_idx]) + page_block_size - 1) / page_block_size;
    // Entries from `used` onwards are never looked at, so the unused tail of a row may hold any
    // value.
    for (int64_t j = 0; j < used; ++j) {
      const int v = t[batch_idx * columns + j];
      TORCH_CHECK(v >= 0 && v < num_blocks, "block_table[", batch_idx, "][", j, "] = ", v,
                  " is not a page of kcache (num_blocks = ", num_blocks, ")");
    }
  }
  // Has to be a separate step: check_plan takes its part count from the metadata itself, so it
  // would accept a consistent plan made for the wrong number of parts.
  check_plan_parts(tile_scheduler_metadata, rows_per_head_k, num_heads_k);
  check_plan(s, batch_size, "seqlens_k", tile_scheduler_metadata, num_splits);
}

void check_plan_parts(const at::Tensor& tile_scheduler_metadata, int64_t rows_per_head_k,
                      int64_t num_heads_k) {
  const int64_t sm_count = vesk::context::current_properties().multi_processor_count;
  // Shares num_sm_parts with get_mla_metadata, cap included, so the two cannot disagree. Before
  // the cap, 132 multiprocessors with 16 key heads and two query tiles give 132 / 16 / 2 = 4
  // parts. Both head arguments must be positive, since they end up as divisors.
  const int64_t expected = num_sm_parts(sm_count, rows_per_head_k, num_heads_k);
  const int64_t parts = tile_scheduler_metadata.size(0);
  TORCH_CHECK(parts == expected, "tile_scheduler_metadata has ", parts,
              " parts, a plan of this call has ", expected,
              " (get_mla_metadata with num_heads_per_head_k = ", rows_per_head_k,
              ", num_heads_k = ", num_heads_k, " on a device of ", sm_count,
              " multiprocessors): the plan was made for another query length or head count");
}

void check_plan(const int* key_counts, int64_t batch_size, const char* counts_name,
                const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  // Repeated here because check_plan can also be called directly, without check_attention_values.
  refuse_capture();
  const at::Tensor metadata = host_ints(tile_scheduler_metadata);
  const at::Tensor splits = host_ints(num_splits);
  const int parts = static_cast<int>(metadata.size(0));
  // Recomputes the plan on the host from the same lengths. The comparison below is exact, so
  // host_plan and the scheduler launched by get_mla_metadata must make identical decisions; a
  // change to one needs the same change in the other.
  const vesk::launch::HostPlan plan =
      vesk::launch::host_plan(key_counts, static_cast<int>(batch_size), parts,
                              vesk::config::kPageBlockSize, vesk::config::kSplitOverheadBlocks);
  const std::string stale =
      std::string(" does not match a fresh plan of ") + counts_name + " (expected ";
  const char* why = "): the plan was made for other key lengths or another batch";
  const int* n = splits.data_ptr<int>();
  // The bound is inclusive because num_splits holds batch_size + 1 entries, and the final one is
  // compared too.
  for (int64_t batch_idx = 0; batch_idx <= batch_size; ++batch_idx)
    TORCH_CHECK(n[batch_idx] == plan.num_splits[batch_idx], "num_splits[", batch_idx,
                "] = ", n[batch_idx], stale, plan.num_splits[batch_idx], why);
  const int* m = metadata.data_ptr<int>();
  for (int p = 0; p < parts; ++p) {
    const SchedulerPart& e = plan.parts[p];
    // The order here is the order of the ints within one part's record, and the index i in the
    // message refers to it. Reordering the record means reordering this list.
    const int expected[TileSchedulerMetaDataSize] = {e.begin_idx,
                                                     e.begin_seqlen,
                                                     e.end_idx,
                                                     e.end_seqlen,
                                                     e.begin_n_split_idx,
                                                     e.planned_batch_size,
                                                     e.planned_begin_seqlen_k,
                                                     e.planned_end_seqlen_k};
    for (int i = 0; i < TileSchedulerMetaDataSize; ++i) {
      // Records lie back to back in the contiguous copy: with 8 ints a record, field 3 of part 2
      // is m[19].
      const int got = m[p * TileSchedulerMetaDataSize + i];
      TORCH_CHECK(got == expected[i], "tile_scheduler_metadata[", p, "][", i, "] = ", got, stale,
                  expected[i], why);
    }
  }
}

// Two tokens at one slot would be written by two warps at once: a mix of both.
void check_slots(const at::Tensor& slots, int64_t num_slots) {
  refuse_capture();
  // Widening to 64 bits lets one loop serve any integer dtype of slots.
  const at::Tensor s = slots.to(at::kCPU, at::kLong).contiguous();
  const int64_t* v = s.data_ptr<int64_t>();
  std::vector<std::pair<int64_t, int64_t>> named;  // (slot, token) of the tokens written
  for (int64_t i = 0; i < s.numel(); ++i) {
    // A negative slot marks a token that is not written, so several of them do not count as
    // duplicates.
    if (v[i] < 0) continue;
    TORCH_CHECK(v[i] < num_slots, "slots[", i, "] = ", v[i], " is past the cache (kcache holds ",
                num_slots, " slots: num_blocks x ", vesk::config::kPageBlockSize, ")");
    named.emplace_back(v[i], i);
  }
  // Sorting by slot, then token, puts equal slots next to each other, so comparing neighbours
  // finds every duplicate. Slots {7, -1, 3, 7} become (3,2), (7,0), (7,3), and the error names
  // slots[0] and slots[3]. Memory grows with the tokens, not with the cache.
  std::sort(named.begin(), named.end());
  for (size_t k = 1; k < named.size(); ++k) {
    TORCH_CHECK(named[k].first != named[k - 1].first, "slots[", named[k - 1].second, "] and slots[",
                named[k].second, "] both name slot ", named[k].first,
                ": each slot takes one token per call");
  }
}

}  // namespace vesk::ops
