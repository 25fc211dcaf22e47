// Figures of the observed-access build flavour (VESK_OBSERVE=ON): shared-memory bank conflicts per
// kernel. In other builds the functions exist and return nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::sim {

struct BankFigures {
  const void* func = nullptr;
  std::string name;                // demangled symbol of the kernel, or its address
  std::uint64_t warp_accesses = 0; // warp-wide shared-memory access instructions
  std::uint64_t extra_wavefronts = 0;  // wavefronts beyond one per phase, caused by bank conflicts
};

bool observed_build();                   // true in the observed-access flavour
std::vector<BankFigures> bank_figures(); // every kernel launched since the last reset
BankFigures bank_figures(const void* func);
void reset_bank_figures();
std::string bank_report();               // one line per kernel (printed at exit with VESK_SIM_BANKS=1)

}  // namespace vesk::sim
