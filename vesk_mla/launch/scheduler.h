// Tile scheduler: the launcher called by get_mla_metadata and, for device code, the kernel.
#pragma once

#include <driver_types.h>  // cudaStream_t (the toolkit's header serves both builds)

#include "vesk_mla_params.h"

// The scheduler's two shared arrays hold this many ints; num_splits needs batch_size + 1 of
// them, so a batch has at most MaxBatchSize - 1 sequences.
static constexpr int MaxBatchSize = 4096;

// Plans one batch: launches get_mla_metadata_kernel (one warp) on `stream`. Ends the process
// with a report on standard error if the batch is too large or the launch fails.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

#if defined(VESK_KERNEL)  // code that includes platform/device.h first also sees the kernel
// Writes ints 0-4 of each of params.num_sm_parts records and all batch_size + 1 entries of
// num_splits. Launch with exactly one block of 32 threads.
VESK_KERNEL(32) get_mla_metadata_kernel(Mla_metadata_params params);
#endif
