// Checked mode: the values of the index tensors validated on the host before a launch.
// VESK_MLA_CHECKED=1 turns it on, VESK_MLA_CHECKED=0 off; unset (or any other value) it is on in
// the simulated build, where it costs microseconds against a simulated launch, and off on the
// GPU, where it copies the index tensors to the host and synchronises.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>

namespace vesk::ops {

// Read at every call.
bool checked_mode();

// Every key length non-negative (get_mla_metadata).
void check_lengths_non_negative(const at::Tensor& seqlens_k);

// Key lengths within the block table, page numbers of the used part of the table within the key
// cache, and the plan equal to a fresh one of these key lengths with the part count of this call
// (folded query rows `rows_per_head_k` on `num_heads_k` key heads; the attention operators, after
// every argument check).
void check_attention_values(const at::Tensor& kcache, const at::Tensor& seqlens_k,
                            const at::Tensor& block_table,
                            const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                            int64_t rows_per_head_k, int64_t num_heads_k);

// The plan's part count that get_mla_metadata gives a call of `rows_per_head_k` folded query rows
// on `num_heads_k` key heads on the current device: a plan made for another query length or head
// count is refused (its parts would leave multiprocessors idle or queue extra blocks).
void check_plan_parts(const at::Tensor& tile_scheduler_metadata, int64_t rows_per_head_k,
                      int64_t num_heads_k);

// The plan equal to a fresh one of key_counts[0 .. batch_size - 1] (host memory), named
// `counts_name` in the message.
void check_plan(const int* key_counts, int64_t batch_size, const char* counts_name,
                const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits);

// Every slot before the cache's end (num_slots) and none named by two tokens (append).
void check_slots(const at::Tensor& slots, int64_t num_slots);

}  // namespace vesk::ops
