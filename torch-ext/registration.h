// Registration shared by the GPU module (namespace _vesk_mla_rolkadenupfix, CUDA key) and the
// simulated module (namespace _vesk_mla_rolkadenupfix_sim, CPU key): the operators with their
// exact schemas, defined in a library that lives as long as the process.
//
// The operators that only read their tensors are registered with impl_inference_only: the kernel
// for the backend key and an Autograd kernel that goes straight to the layers below autograd.
// Without one, each call would pass through PyTorch's boxed autograd fallback, and every ATen call
// inside the operator (allocations, views of the folded query) through autograd and view tracking
// as well.
#pragma once

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/GradMode.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/csrc/autograd/functions/utils.h>
#include <torch/csrc/autograd/variable.h>
#include <torch/library.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vesk_mla/ops/operators.h"

namespace vesk::binding {

inline constexpr const char* kGetMlaMetadataSchema =
    "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]";
inline constexpr const char* kMhaFwdKvcacheMlaSchema =
    "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! "
    "seqlens_k, "
    "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
    "Tensor! num_splits) -> Tensor[]";
// Attention over the FP8 key cache (nothing is written, so no argument carries a `!`).
inline constexpr const char* kMhaFwdKvcacheMlaFp8Schema =
    "mha_fwd_kvcache_mla_fp8(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
    "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
    "Tensor num_splits) -> Tensor[]";

// Sparse attention: each query token over its own cache slots (indices), either cache.
inline constexpr const char* kMhaFwdKvcacheMlaSparseSchema =
    "mha_fwd_kvcache_mla_sparse(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, "
    "float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits) -> Tensor[]";

// Merge of k partial attention states of the same rows (reads only).
inline constexpr const char* kMergeAttentionStatesSchema =
    "merge_attention_states(Tensor out_parts, Tensor lse_parts) -> Tensor[]";

// The out= overloads of the three attention operators: results written into the caller's `out`
// and `lse_out` (the only tensors they write), nothing returned.
inline constexpr const char* kMhaFwdKvcacheMlaOutSchema =
    "mha_fwd_kvcache_mla.out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor "
    "seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, Tensor "
    "tile_scheduler_metadata, Tensor num_splits, *, Tensor(a!) out, Tensor(b!) lse_out) -> ()";
inline constexpr const char* kMhaFwdKvcacheMlaFp8OutSchema =
    "mha_fwd_kvcache_mla_fp8.out(Tensor q, Tensor kcache, int head_size_v, Tensor seqlens_k, "
    "Tensor block_table, float softmax_scale, bool is_causal, Tensor tile_scheduler_metadata, "
    "Tensor num_splits, *, Tensor(a!) out, Tensor(b!) lse_out) -> ()";
inline constexpr const char* kMhaFwdKvcacheMlaSparseOutSchema =
    "mha_fwd_kvcache_mla_sparse.out(Tensor q, Tensor kcache, Tensor indices, Tensor? topk_length, "
    "float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits, *, Tensor(a!) out, "
    "Tensor(b!) lse_out) -> ()";

inline constexpr const char* kAppendKvcacheMlaSchema =
    "append_kvcache_mla(Tensor(a!) kcache, Tensor latent, Tensor rope, Tensor slots) -> ()";

namespace detail {

// Calls fn on every defined tensor among the `count` values on top of `stack`: tensors, optional
// tensors and the tensors of lists.
template <class Fn>
void for_each_tensor(const torch::jit::Stack& stack, size_t count, Fn&& fn) {
  for (auto it = stack.end() - static_cast<std::ptrdiff_t>(count); it != stack.end(); ++it) {
    if (it->isTensor()) {
      if (it->toTensor().defined()) fn(it->toTensor());
    } else if (it->isList()) {
      for (const c10::IValue& v : it->toListRef())
        if (v.isTensor() && v.toTensor().defined()) fn(v.toTensor());
    }
  }
}

// The Autograd kernel of an inference-only operator. Forward-mode dual inputs raise at the call
// (no tangent can be computed). With grad mode on and an input that requires grad, the call runs
// and its floating-point results require grad through a node that raises at backward, so a
// backward pass never completes without this operator's contribution; otherwise the results are
// plain tensors. The operator itself and every ATen call inside it run below autograd.
inline void inference_only_autograd(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                                    torch::jit::Stack* stack) {
  const auto& schema = op.schema();
  std::vector<at::Tensor> requiring_grad;
  for_each_tensor(*stack, schema.arguments().size(), [&](const at::Tensor& t) {
    // Without autograd metadata a tensor neither requires grad nor carries a tangent.
    if (t.unsafeGetTensorImpl()->autograd_meta() == nullptr) return;
    TORCH_CHECK_NOT_IMPLEMENTED(!t._fw_grad(/*level=*/0).defined(), schema.operator_name().name,
                                " is inference-only: forward-mode automatic differentiation "
                                "is not supported");
    if (t.requires_grad() && c10::GradMode::is_enabled()) requiring_grad.push_back(t);
  });
  {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    op.redispatchBoxed(keys & c10::after_ADInplaceOrView_keyset, stack);
  }
  if (requiring_grad.empty()) return;

  auto node = std::shared_ptr<torch::autograd::Error>(
      new torch::autograd::Error(
          schema.operator_name().name +
              " is inference-only and has no derivative: call it under torch.no_grad() or "
              "torch.inference_mode(), or pass inputs that do not require grad",
          torch::autograd::collect_next_edges(requiring_grad)),
      torch::autograd::deleteNode);
  for_each_tensor(*stack, schema.returns().size(), [&](const at::Tensor& t) {
    if (torch::autograd::isDifferentiableType(t.scalar_type()))
      torch::autograd::set_history(t, node);
  });
}

}  // namespace detail

// Registers `kernel` as the `key` kernel of the inference-only operator `name` (defined in
// `library`'s namespace) and the Autograd kernel that bypasses autograd.
template <class Kernel>
void impl_inference_only(torch::Library& library, const char* name, c10::DispatchKey key,
                         Kernel&& kernel) {
  library.impl(name, torch::dispatch(key, std::forward<Kernel>(kernel)));
  library.impl(name,
               torch::dispatch(
                   c10::DispatchKey::Autograd,
                   torch::CppFunction::makeFromBoxedFunction<&detail::inference_only_autograd>()));
}

// Creates the definition library for `ns`, registers the operators for `key` and returns it;
// `extra` may define further operators of the namespace. The library is destroyed at exit.
template <class Extra>
torch::Library* register_operators(const char* ns, c10::DispatchKey key, const char* file,
                                   uint32_t line, Extra&& extra) {
  static torch::Library* library = nullptr;
  library = new torch::Library(torch::Library::DEF, ns, std::nullopt, file, line);
  library->def(kGetMlaMetadataSchema);
  impl_inference_only(*library, "get_mla_metadata", key, TORCH_FN(get_mla_metadata));
  library->def(kMhaFwdKvcacheMlaSchema);
  impl_inference_only(*library, "mha_fwd_kvcache_mla", key, TORCH_FN(mha_fwd_kvcache_mla));
  library->def(kMhaFwdKvcacheMlaFp8Schema);
  impl_inference_only(*library, "mha_fwd_kvcache_mla_fp8", key, TORCH_FN(mha_fwd_kvcache_mla_fp8));
  library->def(kMhaFwdKvcacheMlaSparseSchema);
  impl_inference_only(*library, "mha_fwd_kvcache_mla_sparse", key,
                      TORCH_FN(mha_fwd_kvcache_mla_sparse));
  library->def(kMergeAttentionStatesSchema);
  impl_inference_only(*library, "merge_attention_states", key, TORCH_FN(merge_attention_states));
  // The out= overloads and append write into their tensors: they keep PyTorch's own autograd and
  // in-place handling (version counters), which a kernel below autograd would skip.
  library->def(kMhaFwdKvcacheMlaOutSchema);
  library->impl("mha_fwd_kvcache_mla.out", torch::dispatch(key, TORCH_FN(mha_fwd_kvcache_mla_out)));
  library->def(kMhaFwdKvcacheMlaFp8OutSchema);
  library->impl("mha_fwd_kvcache_mla_fp8.out",
                torch::dispatch(key, TORCH_FN(mha_fwd_kvcache_mla_fp8_out)));
  library->def(kMhaFwdKvcacheMlaSparseOutSchema);
  library->impl("mha_fwd_kvcache_mla_sparse.out",
                torch::dispatch(key, TORCH_FN(mha_fwd_kvcache_mla_sparse_out)));
  library->def(kAppendKvcacheMlaSchema);
  library->impl("append_kvcache_mla", torch::dispatch(key, TORCH_FN(append_kvcache_mla)));
  extra(*library);
  std::atexit([] { delete library; });
  return library;
}

}  // namespace vesk::binding
