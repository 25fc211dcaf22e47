// Argument checks shared by the operator functions: each names the argument in its message.
#pragma once

#include <c10/util/Exception.h>

#include "vesk_mla/platform/device_context.h"

#define CHECK_DEVICE(x) TORCH_CHECK(vesk::context::holds(x), #x " must be on CUDA")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK((x).is_contiguous(), #x " must be contiguous")
#define CHECK_SHAPE(x, ...)                                  \
  TORCH_CHECK((x).sizes() == at::IntArrayRef({__VA_ARGS__}), \
              #x " must have shape (" #__VA_ARGS__ ")")
