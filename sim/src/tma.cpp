// TMA of the simulated device: tensor maps (a plain record, checked as cuTensorMapEncodeTiled
// checks its arguments) and cp.async.bulk.tensor global -> shared completing on an mbarrier.
//
// The box is read from global memory at issue (so an out-of-bounds source shows at the issuing
// line), arranged as it will land (dense, dimension 0 innermost, the 128-byte swizzle on absolute
// shared addresses, zeros outside the tensor) and held on its mbarrier; it lands with the
// mbarrier's phase (mbarrier.cpp). Until then its destination is pending.
#include <algorithm>
#include <cstring>
#include <string>

#include "core.h"
#include "race.h"
#include "text.h"
#include "vesk_sim/device.h"
#include "vesk_sim/internal.h"

namespace vesk::sim {
using namespace core;

// Validates a tensor description into a TensorMap, and copies the box such a map describes into a
// buffer that waits on an mbarrier. encode_tensor_map reports a bad argument as text and returns
// an empty string on success; a late failure leaves the map partly written, so callers must check
// the text. tma_load relies on the limits enforced there, such as rows of whole 16-byte units. It
// checks the destination first, then builds the data, and marks the destination pending only once
// the data is complete.
std::string encode_tensor_map(TensorMap& map, TmaElement element, int rank, const void* base,
                              const std::uint64_t* dims, const std::uint64_t* strides,
                              const std::uint32_t* box, bool swizzle_128b) {
  const int es = tma_element_bytes(element);
  if (rank < 1 || rank > 5) return "rank " + std::to_string(rank) + " (1 to 5)";
  if (reinterpret_cast<std::uintptr_t>(base) % 16 != 0) return "global address not 16-byte aligned";
  map = TensorMap{};
  map.element = element;
  map.rank = rank;
  map.base = base;
  map.swizzle_128b = swizzle_128b;
  // Dimension 0 is dense, so its stride is the element size. The caller's strides array starts at
  // dimension 1, which is why strides[d - 1] is read below and only for d > 0.
  map.strides[0] = static_cast<std::uint64_t>(es);
  for (int d = 0; d < rank; ++d) {
    const std::string dim = "dimension " + std::to_string(d);
    if (dims[d] < 1 || dims[d] > (std::uint64_t(1) << 32))
      return dim + ": size " + std::to_string(dims[d]) + " (1 to 2^32)";
    if (box[d] < 1 || box[d] > 256)
      return dim + ": box size " + std::to_string(box[d]) + " (1 to 256)";
    map.dims[d] = dims[d];
    map.box[d] = box[d];
    if (d > 0) {
      if (strides[d - 1] % 16 != 0 || strides[d - 1] >= (std::uint64_t(1) << 40))
        return dim + ": stride " + std::to_string(strides[d - 1]) +
               " bytes (a multiple of 16 below 2^40)";
      map.strides[d] = strides[d - 1];
    }
  }
  // For 4-byte elements a box of 32 spans 128 bytes and passes with the swizzle, while 64 spans
  // 256 and is refused.
  const std::uint64_t inner = std::uint64_t(box[0]) * es;
  if (inner % 16 != 0)
    return "box dimension 0 spans " + std::to_string(inner) + " bytes (a multiple of 16)";
  if (swizzle_128b && inner > 128)
    return "box dimension 0 spans " + std::to_string(inner) +
           " bytes, more than the 128-byte swizzle";
  return "";
}

// The caller names the rank separately from the map, as the instruction does, and both must agree
// before coords is read up to that rank.
void tma_load(const TensorMap& map, std::uint64_t* bar, void* smem_dst, const int* coords,
              int rank) {
  VESK_SIM_OWN_CODE();
  Block& b = block();
  const int t = b.current;
  const char* what = "cp.async.bulk.tensor";
  if (map.rank < 1 || map.rank > 5)
    b.fail(thread_name(b, t) + ": " + what +
           " with a tensor map that encode_tensor_map did not fill");
  if (rank != map.rank)
    b.fail(thread_name(b, t) + ": " + what + "." + std::to_string(rank) +
           "d with a tensor map of rank " + std::to_string(map.rank));
  const int es = tma_element_bytes(map.element);
  // Five dimensions of up to 256 give at most 2^40 elements, so the count needs 64 bits.
  std::uint64_t elements = 1;
  for (int d = 0; d < map.rank; ++d) elements *= map.box[d];
  const std::uint64_t bytes = elements * es;
  const std::ptrdiff_t off = shared_offset(b, smem_dst, bytes);
  if (off < 0)
    b.fail(thread_name(b, t) + ": " + what + " of " + std::to_string(bytes) + " bytes to " +
           pointer(smem_dst) + ", which does not lie inside the block's shared memory");
  // The swizzle picks its pattern from address bits 7 to 9 and changes bits 4 to 6. With 1024-byte
  // alignment the pattern starts afresh at the destination, and whole 128-byte rows keep each
  // moved unit inside the transfer's buffer.
  const std::size_t align = map.swizzle_128b ? 1024 : 128;
  if (off % align != 0 || (map.swizzle_128b && bytes % 128 != 0))
    b.fail(thread_name(b, t) + ": " + what + " to shared offset " + std::to_string(off) + " (" +
           std::to_string(bytes) + " bytes): the destination must be " + std::to_string(align) +
           "-byte aligned" + (map.swizzle_128b ? " and whole 128-byte rows with the swizzle" : ""));
  const int index = find_mbarrier(b, bar, what);
  const auto dst = static_cast<std::uint32_t>(off);
  // One table entry covers 16 bytes of shared memory. Both tables hold the owner's number plus
  // one, so 0 means free and the messages subtract one again.
  for (std::uint32_t u = dst / 16; u < (dst + bytes) / 16; ++u) {
    if (b.pending_unit[u] != 0 || b.tma_pending[u] != 0)
      b.fail(thread_name(b, t) + ": " + what + " onto " + mbarrier_name(b, index) +
             " writes shared offset " + std::to_string(u * 16) + ", which " +
             (b.pending_unit[u] != 0
                  ? "a pending cp.async of " + thread_name(b, b.pending_unit[u] - 1)
                  : "a TMA transfer in flight onto " + mbarrier_name(b, b.tma_pending[u] - 1)) +
             " will still write");
  }
  VESK_OBSERVE_HOOK(tma_issue(b, t, index, dst, static_cast<std::uint32_t>(bytes)));

  // The buffer starts as zeros, so rows and elements outside the tensor need no write of their
  // own.
  Transfer x{t, dst, std::vector<unsigned char>(bytes, 0)};
  const auto* base = static_cast<const unsigned char*>(map.base);
  // Dimensions beyond the rank count as 1, so the four nested loops serve every rank; a map of
  // rank 1 runs the body once.
  std::uint32_t box[5] = {1, 1, 1, 1, 1};
  for (int d = 0; d < map.rank; ++d) box[d] = map.box[d];
  const std::uint64_t row_bytes = std::uint64_t(box[0]) * es;
  std::uint64_t linear_row = 0;  // rows of dimension 0, in box order
  // linear_row advances in the innermost loop header, so a row skipped by continue still takes up
  // its place in the destination.
  for (std::uint32_t i4 = 0; i4 < box[4]; ++i4)
    for (std::uint32_t i3 = 0; i3 < box[3]; ++i3)
      for (std::uint32_t i2 = 0; i2 < box[2]; ++i2)
        for (std::uint32_t i1 = 0; i1 < box[1]; ++i1, ++linear_row) {
          const std::uint32_t idx[5] = {0, i1, i2, i3, i4};
          std::int64_t row_offset = 0;
          bool inside = true;
          // Only the outer dimensions decide here whether the row exists; dimension 0 is clipped
          // per element below. Coordinates are signed because a box may start before the tensor.
          for (int d = 1; d < map.rank; ++d) {
            const std::int64_t c = std::int64_t(coords[d]) + idx[d];
            inside = inside && c >= 0 && c < static_cast<std::int64_t>(map.dims[d]);
            row_offset += c * static_cast<std::int64_t>(map.strides[d]);
          }
          if (!inside) continue;  // the row stays zero
          // Elements [lo, hi) of the row lie inside dimension 0.
          const std::int64_t c0 = coords[0];
          // With 100 elements in dimension 0 and a box of 32, c0 = -4 gives [4, 32) and c0 = 90
          // gives [0, 10). At c0 = 100, hi is 0 and the row stays zero.
          const std::int64_t lo = std::max<std::int64_t>(0, -c0);
          const std::int64_t hi =
              std::min<std::int64_t>(box[0], static_cast<std::int64_t>(map.dims[0]) - c0);
          if (lo >= hi) continue;
          const unsigned char* src = base + row_offset + (c0 + lo) * es;
          const std::size_t n = static_cast<std::size_t>(hi - lo) * es;
          // Just the clipped bytes are checked, so the parts of a box that hang over the tensor's
          // edge raise no error.
          if (std::string why; !internal::global_range_known(src, n, &why))
            b.fail(thread_name(b, t) + ": " + what +
                   " reads global memory outside its tensor: " + why);
          for (std::size_t k = 0; k < n;) {  // by 16-byte units, which the swizzle keeps whole
            const std::uint64_t logical = linear_row * row_bytes + lo * es + k;
            // Each piece ends at a 16-byte boundary of the destination: a row clipped to start at
            // byte 4 copies 12 bytes first, then 16 at a time.
            const std::size_t span = std::min<std::size_t>(n - k, 16 - logical % 16);
            std::uint64_t at = dst + logical;
            // With dst = 0, logical byte 144 lies in 128-byte row 1, so bit 4 flips and it lands
            // at 128, while byte 128 lands at 144. The row itself does not change.
            if (map.swizzle_128b) at ^= ((at >> 7) & 7) << 4;
            std::memcpy(x.data.data() + (at - dst), src + k, span);
            k += span;
          }
        }
  // Marking waits until here because the overlap check above must see only earlier transfers. The
  // total counts 16-byte units, like the table.
  for (std::uint32_t u = dst / 16; u < (dst + bytes) / 16; ++u)
    b.tma_pending[u] = static_cast<std::uint8_t>(index + 1);
  b.tma_pending_total += bytes / 16;
  b.mbarriers[index].transfers.push_back(std::move(x));
  // The transfer is already stored and counted when the mbarrier is settled; x has been moved from
  // and must not be used again.
  b.settle_mbarrier(index);
  b.switch_point();
}

}  // namespace vesk::sim
