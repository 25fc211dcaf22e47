// Figures of the observed-access build flavour (VESK_OBSERVE=ON): shared-memory bank conflicts per
// kernel. In other builds the functions exist and return nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::sim {

// One access site of a kernel: an instrumented load or store in its code.
struct BankSite {
  const void* site = nullptr;
  std::uint64_t warp_accesses = 0;
  std::uint64_t extra_wavefronts = 0;
};

struct BankFigures {
  const void* func = nullptr;
  std::string name;                    // demangled symbol of the kernel, or its address
  std::uint64_t warp_accesses = 0;     // warp-wide shared-memory access instructions
  std::uint64_t extra_wavefronts = 0;  // wavefronts beyond one per phase, caused by bank conflicts
  std::vector<BankSite> sites;         // most extra wavefronts first
};

bool observed_build();                    // true in the observed-access flavour
std::vector<BankFigures> bank_figures();  // every kernel launched since the last reset
BankFigures bank_figures(const void* func);
void reset_bank_figures();
std::string bank_report();                  // per kernel one line and its worst source lines
                                            // (printed at exit with VESK_SIM_BANKS=1)
std::string site_source(const void* site);  // "file:line" of an access site (addr2line), or "?"

}  // namespace vesk::sim
