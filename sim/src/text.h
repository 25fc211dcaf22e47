// The words of the simulator's reports: how blocks, threads, warps, warpgroups, byte ranges and
// addresses are named. Every report builds its names here, so one block or address reads the same
// in a deadlock, a race or a wgmma fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vector_types.h>

namespace vesk::sim::core {

struct Block;

// "block (x,y,z)".
std::string block_name(uint3 index);
// The same name for linear block `linear` of a grid.
std::string block_name(std::uint64_t linear, dim3 grid);
// "thread t (x,y,z) of block (x,y,z)" for linear thread t of the block.
std::string thread_name(const Block& b, int t);
// "warp w (threads first-last) of block (x,y,z)".
std::string warp_name(const Block& b, int w);
// "block (x,y,z) warpgroup g" for the warpgroup of linear thread t.
std::string warpgroup_name(const Block& b, int t);
// "mbarrier i (shared offset x)" for the block's i-th initialised mbarrier.
std::string mbarrier_name(const Block& b, int index);
// Sorted thread (or lane) numbers as runs: "0-3,7,9-10"; "none" when empty.
std::string thread_ranges(const std::vector<int>& ts);
// "[lo, hi)" in decimal (shared-window offsets).
std::string byte_range(std::uint64_t lo, std::uint64_t hi);
// "[0xlo, 0xhi)" (global addresses).
std::string address_range(std::uint64_t lo, std::uint64_t hi);
// "0x..." of an address, unpadded.
std::string address(std::uint64_t a);
// "0x" and 16 hex digits (descriptors).
std::string hex64(std::uint64_t v);
// The host's "%p" text of a pointer.
std::string pointer(const void* p);

}  // namespace vesk::sim::core
