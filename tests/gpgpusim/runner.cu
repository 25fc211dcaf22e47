// Runs one job (job.h) through the project's own launchers in the GPU build: nvcc's compute_90a
// PTX, executed by whatever libcudart the process loads (GPGPU-Sim's in the tests). No torch.
//   vesk_gpgpusim_runner <job file> <result file> [<job file> <result file> ...]
// Exit status 0 when every launch and copy back succeeded; 1 with a line on stderr otherwise.
#include <cuda_runtime.h>

#include <cstdio>
#include <exception>
#include <vector>

#include <cutlass/numeric_types.h>

#include "job.h"
#include "tests/cpp/fp8_convert_probe.h"
#include "tests/gpgpusim/pipeline_copy.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/platform/runtime.h"

// A runner built from some of the instantiation units only (the negative controls) defines
// VESK_RUNNER_SOME_KINDS and the kinds it holds; the others are refused.
#if !defined(VESK_RUNNER_SOME_KINDS)
#define VESK_RUNNER_SCHEDULER 1
#define VESK_RUNNER_APPEND 1
#define VESK_RUNNER_ATTENTION_BF16 1
#define VESK_RUNNER_ATTENTION_FP16 1
#define VESK_RUNNER_ATTENTION_FP8_BF16 1
#define VESK_RUNNER_ATTENTION_FP8_FP16 1
#define VESK_RUNNER_SPARSE 1
#endif
#ifndef VESK_RUNNER_SCHEDULER
#define VESK_RUNNER_SCHEDULER 0
#endif
#ifndef VESK_RUNNER_APPEND
#define VESK_RUNNER_APPEND 0
#endif
#ifndef VESK_RUNNER_ATTENTION_BF16
#define VESK_RUNNER_ATTENTION_BF16 0
#endif
#ifndef VESK_RUNNER_ATTENTION_FP16
#define VESK_RUNNER_ATTENTION_FP16 0
#endif
#ifndef VESK_RUNNER_ATTENTION_FP8_BF16
#define VESK_RUNNER_ATTENTION_FP8_BF16 0
#endif
#ifndef VESK_RUNNER_ATTENTION_FP8_FP16
#define VESK_RUNNER_ATTENTION_FP8_FP16 0
#endif
#ifndef VESK_RUNNER_SPARSE
#define VESK_RUNNER_SPARSE 0
#endif

namespace {

using namespace vesk_gpgpusim;

[[noreturn]] void not_built() {
  throw std::runtime_error("this runner does not hold the job's kernels");
}

void check(cudaError_t e, const char* what) {
  if (e != cudaSuccess) throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(e));
}

// Device copies of the job's buffers and the move of host addresses into them.
struct Device {
  std::vector<Buffer>& buffers;
  std::vector<void*> ptrs;

  explicit Device(std::vector<Buffer>& b) : buffers(b) {
    for (Buffer& x : buffers) {
      void* p = nullptr;
      check(cudaMalloc(&p, x.bytes.empty() ? 16 : x.bytes.size()), "cudaMalloc");
      check(cudaMemcpy(p, x.bytes.data(), x.bytes.size(), cudaMemcpyHostToDevice),
            "cudaMemcpy to device");
      ptrs.push_back(p);
    }
  }
  ~Device() {
    for (void* p : ptrs) cudaFree(p);
  }
  template <class Pointer>
  void move(Pointer& field) const {
    if (!field) return;
    const uint64_t host = reinterpret_cast<uintptr_t>(field);
    for (size_t i = 0; i < buffers.size(); ++i) {
      const Buffer& b = buffers[i];
      if (host >= b.host && host < b.host + b.bytes.size()) {
        field = reinterpret_cast<Pointer>(static_cast<char*>(ptrs[i]) + (host - b.host));
        return;
      }
    }
    throw std::runtime_error("a record pointer lies in no buffer of the job");
  }
  void copy_back() {
    for (size_t i = 0; i < buffers.size(); ++i)
      check(cudaMemcpy(buffers[i].bytes.data(), ptrs[i], buffers[i].bytes.size(),
                       cudaMemcpyDeviceToHost),
            "cudaMemcpy to host");
  }
};

template <class Record>
Record record_of(const Job& job) {
  if (job.record.size() != sizeof(Record))
    throw std::runtime_error("record size differs from this build's");
  Record r;
  std::memcpy(&r, job.record.data(), sizeof(Record));
  return r;
}

void run(Job& job) {
  Device dev(job.buffers);
  using bf16 = cutlass::bfloat16_t;
  using fp16 = cutlass::half_t;
  switch (job.kind) {
    case Kind::scheduler: {
      auto p = record_of<Mla_metadata_params>(job);
      dev.move(p.seqlens_k_ptr);
      dev.move(p.tile_scheduler_metadata_ptr);
      dev.move(p.num_splits_ptr);
#if VESK_RUNNER_SCHEDULER
      get_mla_metadata_func(p, nullptr);
#else
      not_built();
#endif
      break;
    }
    case Kind::attention_bf16:
    case Kind::attention_fp16:
    case Kind::attention_fp8_bf16:
    case Kind::attention_fp8_fp16:
    case Kind::sparse_bf16:
    case Kind::sparse_fp16:
    case Kind::sparse_fp8_bf16:
    case Kind::sparse_fp8_fp16: {
      auto p = record_of<Vesk_fwd_mla_params>(job);
      dev.move(p.indices_ptr);
      dev.move(p.topk_length_ptr);
      dev.move(p.seqlens_k_ptr);
      dev.move(p.q_ptr);
      dev.move(p.k_ptr);
      dev.move(p.v_ptr);
      dev.move(p.out_ptr);
      dev.move(p.softmax_lse_ptr);
      dev.move(p.block_table_ptr);
      dev.move(p.tile_scheduler_metadata_ptr);
      dev.move(p.num_splits_ptr);
      dev.move(p.softmax_lse_accum_ptr);
      dev.move(p.out_accum_ptr);
      bool ran = false;
#if VESK_RUNNER_ATTENTION_BF16
      if (job.kind == Kind::attention_bf16)
        run_mha_fwd_splitkv_mla<bf16, 576>(p, nullptr), ran = true;
#endif
#if VESK_RUNNER_ATTENTION_FP16
      if (job.kind == Kind::attention_fp16)
        run_mha_fwd_splitkv_mla<fp16, 576>(p, nullptr), ran = true;
#endif
#if VESK_RUNNER_ATTENTION_FP8_BF16
      if (job.kind == Kind::attention_fp8_bf16)
        run_mha_fwd_splitkv_mla_fp8<bf16>(p, nullptr), ran = true;
#endif
#if VESK_RUNNER_ATTENTION_FP8_FP16
      if (job.kind == Kind::attention_fp8_fp16)
        run_mha_fwd_splitkv_mla_fp8<fp16>(p, nullptr), ran = true;
#endif
#if VESK_RUNNER_SPARSE
      if (job.kind == Kind::sparse_bf16)
        run_mha_fwd_splitkv_mla_sparse<bf16, false>(p, nullptr), ran = true;
      if (job.kind == Kind::sparse_fp16)
        run_mha_fwd_splitkv_mla_sparse<fp16, false>(p, nullptr), ran = true;
      if (job.kind == Kind::sparse_fp8_bf16)
        run_mha_fwd_splitkv_mla_sparse<bf16, true>(p, nullptr), ran = true;
      if (job.kind == Kind::sparse_fp8_fp16)
        run_mha_fwd_splitkv_mla_sparse<fp16, true>(p, nullptr), ran = true;
#endif
      if (!ran) not_built();
      break;
    }
    case Kind::pipeline_copy: {
      auto p = record_of<PipelineCopyRecord>(job);
      dev.move(p.matrix);
      dev.move(p.coords);
      dev.move(p.chunks);
      dev.move(p.out);
      run_pipeline_copy(p);
      break;
    }
    case Kind::fp8_convert: {
      auto p = record_of<vesk_test::Fp8ConvertProbeRecord>(job);
      dev.move(p.page);
      dev.move(p.out);
      vesk_test::run_fp8_convert_probe(p);
      break;
    }
    default: {
      auto p = record_of<Vesk_append_params>(job);
      dev.move(p.cache_ptr);
      dev.move(p.latent_ptr);
      dev.move(p.rope_ptr);
      dev.move(p.slots_ptr);
#if !VESK_RUNNER_APPEND
      not_built();
#endif
      switch (job.kind) {
#if VESK_RUNNER_APPEND
        case Kind::append_bf16_i64:
          run_append_kvcache<bf16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp16_i64:
          run_append_kvcache<fp16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp8_bf16_i64:
          run_append_kvcache_fp8<bf16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp8_fp16_i64:
          run_append_kvcache_fp8<fp16, int64_t>(p, nullptr);
          break;
        case Kind::append_bf16_i32:
          run_append_kvcache<bf16, int32_t>(p, nullptr);
          break;
        case Kind::append_fp16_i32:
          run_append_kvcache<fp16, int32_t>(p, nullptr);
          break;
        case Kind::append_fp8_bf16_i32:
          run_append_kvcache_fp8<bf16, int32_t>(p, nullptr);
          break;
        case Kind::append_fp8_fp16_i32:
          run_append_kvcache_fp8<fp16, int32_t>(p, nullptr);
          break;
#endif
        default:
          throw std::runtime_error("unknown job kind");
      }
    }
  }
  check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
  dev.copy_back();
}

}  // namespace

// Jobs run in order, each printing "vesk-gpgpusim job <n>" first, so that GPGPU-Sim's reports
// that follow belong to it; one process amortises GPGPU-Sim's start (PTX parsing, ptxas).
int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s <job file> <result file> [<job file> <result file> ...]\n",
                 argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::printf("vesk-gpgpusim job %d\n", (i - 1) / 2);
    std::fflush(stdout);
    try {
      Job job = read_job(argv[i]);
      run(job);
      write_result(argv[i + 1], job.buffers);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vesk_gpgpusim_runner: %s: %s\n", argv[i], e.what());
      return 1;
    }
  }
  return 0;
}
