// Registration shared by the GPU module (namespace _vesk_mla_rolkadenupfix, CUDA key) and the
// simulated module (namespace _vesk_mla_rolkadenupfix_sim, CPU key): the operators with their
// exact schemas, defined in a library that lives as long as the process.
#pragma once

#include <cstdlib>
#include <torch/library.h>

#include "vesk_mla/ops/operators.h"

namespace vesk::binding {

inline constexpr const char* kGetMlaMetadataSchema =
    "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]";
inline constexpr const char* kMhaFwdKvcacheMlaSchema =
    "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
    "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
    "Tensor! num_splits) -> Tensor[]";
inline constexpr const char* kAppendKvcacheMlaSchema =
    "append_kvcache_mla(Tensor(a!) kcache, Tensor latent, Tensor rope, Tensor slots) -> ()";

// Creates the definition library for `ns`, registers the operators for `key` and returns it;
// `extra` may define further operators of the namespace. The library is destroyed at exit.
template <class Extra>
torch::Library* register_operators(const char* ns, c10::DispatchKey key, const char* file, uint32_t line,
                                   Extra&& extra) {
  static torch::Library* library = nullptr;
  library = new torch::Library(torch::Library::DEF, ns, std::nullopt, file, line);
  library->def(kGetMlaMetadataSchema);
  library->impl("get_mla_metadata", torch::dispatch(key, TORCH_FN(get_mla_metadata)));
  library->def(kMhaFwdKvcacheMlaSchema);
  library->impl("mha_fwd_kvcache_mla", torch::dispatch(key, TORCH_FN(mha_fwd_kvcache_mla)));
  library->def(kAppendKvcacheMlaSchema);
  library->impl("append_kvcache_mla", torch::dispatch(key, TORCH_FN(append_kvcache_mla)));
  extra(*library);
  std::atexit([] { delete library; });
  return library;
}

}  // namespace vesk::binding
