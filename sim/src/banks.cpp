// Bank conflicts: lanes of a warp run one after another, so the k-th shared access of each lane
// since the warp's last sync point (barrier arrive, shuffle, __syncwarp, warpgroup collective)
// is taken as one warp instruction. Accesses of 8 or 16 bytes are served in 2 or 4 phases of 16
// or 8 lanes; in each phase the wavefront count is the largest number of distinct 4-byte words
// falling in one of the 32 banks; the extra wavefronts are those beyond one per phase. The
// figures are kept per kernel and per access site (the instrumented instruction, named by its
// source line at report time). They count the accesses of the host compilation: a 16- or 8-byte
// store that the host compiler splits into 4-byte fields (uint4, float2) counts as several
// narrower accesses, where the GPU issues one wide one.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "race_state.h"
#include "vesk_sim/observe.h"

namespace vesk::sim::race {

// Figures of every kernel since the last reset: warp accesses and extra wavefronts, in all and
// per access site.
std::mutex g_banks_mutex;
std::map<const void*, std::pair<std::uint64_t, std::uint64_t>> g_banks;
std::map<const void*, std::map<const void*, std::pair<std::uint64_t, std::uint64_t>>> g_bank_sites;

namespace {

void flush_segment(State& s, const Segment& seg) {
  std::uint32_t words[128];
  for (const Instr& in : seg.ins) {
    if (in.mask == 0) continue;
    ++s.warp_accesses;
    std::uint64_t extra = 0;
    const int phase_lanes = in.size > 8 ? 8 : in.size > 4 ? 16 : 32;
    for (int p0 = 0; p0 < 32; p0 += phase_lanes) {
      int nw = 0;
      for (int l = p0; l < p0 + phase_lanes; ++l) {
        if (!(in.mask & (1u << l))) continue;
        const std::uint32_t w0 = in.off[l] / 4, w1 = (in.off[l] + in.len[l] - 1) / 4;
        for (std::uint32_t w = w0; w <= w1 && nw < 128; ++w) words[nw++] = w;
      }
      if (nw == 0) continue;
      std::sort(words, words + nw);
      nw = static_cast<int>(std::unique(words, words + nw) - words);
      int per_bank[32] = {};
      int worst = 0;
      for (int i = 0; i < nw; ++i) worst = std::max(worst, ++per_bank[words[i] % 32]);
      extra += static_cast<std::uint64_t>(worst - 1);
    }
    s.extra += extra;
    auto& site = s.sites[in.site];
    ++site.first;
    site.second += extra;
  }
}

}  // namespace

void lane_sync(State& s, const Block& b, int t) {
  const int w = t / 32;
  WarpBanks& wb = s.warps[w];
  const std::uint32_t old = s.seg[t]++;
  s.k[t] = 0;
  const std::size_t i = old - wb.base;
  if (i >= wb.segs.size()) wb.segs.resize(i + 1);
  ++wb.segs[i].done;
  const int lanes = std::min(32, b.nthreads - w * 32);
  while (!wb.segs.empty() && wb.segs.front().done >= lanes) {
    flush_segment(s, wb.segs.front());
    wb.segs.pop_front();
    ++wb.base;
  }
}

void bank_access(State& s, int t, std::size_t off, std::size_t n, const void* site) {
  const int w = t / 32, lane = t % 32;
  WarpBanks& wb = s.warps[w];
  const std::size_t i = s.seg[t] - wb.base;
  if (i >= wb.segs.size()) wb.segs.resize(i + 1);
  Segment& seg = wb.segs[i];
  const std::uint32_t k = s.k[t]++;
  if (k >= seg.ins.size()) seg.ins.resize(k + 1);
  Instr& in = seg.ins[k];
  if (in.mask & (1u << lane)) return;  // cannot happen: one access per lane and index
  if (in.mask == 0) in.site = site;
  in.mask |= 1u << lane;
  in.off[lane] = static_cast<std::uint32_t>(off);
  in.len[lane] = static_cast<std::uint8_t>(n);
  in.size = std::max<std::uint8_t>(in.size, static_cast<std::uint8_t>(n));
}

void flush_banks(State& s, const Block& b) {
  for (WarpBanks& wb : s.warps)
    for (const Segment& seg : wb.segs) flush_segment(s, seg);
  s.warps.clear();
  std::lock_guard<std::mutex> lk(g_banks_mutex);
  auto& f = g_banks[b.launch->func];
  f.first += s.warp_accesses;
  f.second += s.extra;
  auto& sites = g_bank_sites[b.launch->func];
  for (const auto& [site, v] : s.sites) {
    sites[site].first += v.first;
    sites[site].second += v.second;
  }
}

}  // namespace vesk::sim::race

namespace vesk::sim {

static std::string function_name(const void* f) {
  Dl_info info{};
  if (dladdr(f, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : info.dli_sname;
    std::free(d);
    return out;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", f);
  return buf;
}

bool observed_build() {
#if defined(VESK_OBSERVE)
  return true;
#else
  return false;
#endif
}

// Figures of one kernel with its access sites, most extra wavefronts first (the lock is held).
static BankFigures figures_of(const void* func) {
  BankFigures out{func, function_name(func), 0, 0, {}};
  auto it = race::g_banks.find(func);
  if (it == race::g_banks.end()) return out;
  out.warp_accesses = it->second.first;
  out.extra_wavefronts = it->second.second;
  for (const auto& [site, v] : race::g_bank_sites[func])
    out.sites.push_back(BankSite{site, v.first, v.second});
  std::sort(out.sites.begin(), out.sites.end(), [](const BankSite& a, const BankSite& b) {
    return a.extra_wavefronts != b.extra_wavefronts ? a.extra_wavefronts > b.extra_wavefronts
                                                    : a.site < b.site;
  });
  return out;
}

std::vector<BankFigures> bank_figures() {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  std::vector<BankFigures> out;
  for (const auto& entry : race::g_banks) out.push_back(figures_of(entry.first));
  return out;
}

BankFigures bank_figures(const void* func) {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  return figures_of(func);
}

void reset_bank_figures() {
  std::lock_guard<std::mutex> lk(race::g_banks_mutex);
  race::g_banks.clear();
  race::g_bank_sites.clear();
}

std::string site_source(const void* site) {
  Dl_info info{};
  if (site == nullptr || dladdr(site, &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fbase == nullptr)
    return "?";
  // addr2line takes addresses of a position-independent object relative to its load address.
  const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
  std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(site) - 1;  // inside the call instruction
  if (header->e_type == ET_DYN) addr -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // Run addr2line on the object; the path comes from the loader, the address is a number.
  std::string object = info.dli_fname[0] != '\0' ? info.dli_fname : "/proc/self/exe";
  std::string cmd = "addr2line -e '";
  for (char c : object) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
  char hex[32];
  std::snprintf(hex, sizeof hex, "' 0x%llx 2>/dev/null", static_cast<unsigned long long>(addr));
  cmd += hex;
  std::string line;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) line = buf;
    pclose(pipe);
  }
  if (const std::size_t cut = line.find_first_of(" \n"); cut != std::string::npos)
    line.resize(cut);  // " (discriminator N)"
  // Paths relative to the source tree when the line is one of it.
  if (const std::size_t at = line.find("/vesk_mla/"); at != std::string::npos)
    line = line.substr(at + 1);
  else if (const std::size_t at2 = line.find("/tests/"); at2 != std::string::npos)
    line = line.substr(at2 + 1);
  return line.empty() || line.rfind("??", 0) == 0 ? "?" : line;
}

std::string bank_report() {
  std::string out;
  for (const BankFigures& f : bank_figures()) {
    char buf[96];
    std::snprintf(
        buf, sizeof buf, "warp accesses %llu, extra wavefronts %llu (%.3f per access): ",
        static_cast<unsigned long long>(f.warp_accesses),
        static_cast<unsigned long long>(f.extra_wavefronts),
        f.warp_accesses ? static_cast<double>(f.extra_wavefronts) / f.warp_accesses : 0.0);
    out += "vesk-sim banks: " + std::string(buf) + f.name + "\n";
    // Where the extra wavefronts come from: the sites with most of them, by source line.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_line;
    for (const BankSite& site : f.sites) {
      auto& v = by_line[site_source(site.site)];
      v.first += site.warp_accesses;
      v.second += site.extra_wavefronts;
    }
    std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> lines(
        by_line.begin(), by_line.end());
    std::sort(lines.begin(), lines.end(),
              [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    for (std::size_t i = 0; i < lines.size() && i < 8 && lines[i].second.second > 0; ++i) {
      std::snprintf(buf, sizeof buf, "  %10llu extra in %8llu accesses at ",
                    static_cast<unsigned long long>(lines[i].second.second),
                    static_cast<unsigned long long>(lines[i].second.first));
      out += "vesk-sim banks: " + std::string(buf) + lines[i].first + "\n";
    }
  }
  return out;
}

namespace {
struct ExitReport {
  ~ExitReport() {
    const char* e = std::getenv("VESK_SIM_BANKS");
    if (e != nullptr && *e != '\0' && *e != '0') std::fputs(bank_report().c_str(), stderr);
  }
} g_exit_report;
}  // namespace

}  // namespace vesk::sim
