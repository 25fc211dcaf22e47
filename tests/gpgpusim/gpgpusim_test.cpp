// The GPU build's own code executed: each job runs once on the simulated device (this process)
// and once through vesk_gpgpusim_runner (nvcc's compute_90a PTX of the same launchers) under
// GPGPU-Sim, on the same inputs. Results are compared with each other bit for bit and with the
// float64 reference within the attention tests' tolerances. Two runners built from corrupted
// sources (f16x2 halves swapped in the device seam; a wrong swizzle mode in one wgmma
// descriptor) must fail the same checks. A copy pipeline (mbarrier stages, TMA boxes, noinc
// arrivals, setmaxnreg) lands the same bytes under both, and its copy with a wrong wait parity
// must deadlock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fp8_convert_probe.h"
#include "job.h"
#include "mla_reference.h"
#include "pipeline_copy.h"
#include "vesk_mla/launch/host_plan.h"
#include "vesk_mla/launch/launchers.h"
#include "vesk_mla/launch/record.h"
#include "vesk_sim/runtime.h"

namespace {

using namespace vesk_gpgpusim;
using namespace mla_test;

struct SimRun {
  std::vector<std::vector<uint8_t>> buffers;  // the job's buffers after the launch, in job order
  long long instructions = -1;                // GPGPU-Sim's count of simulated instructions
};

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Instructions of each job: the sum of "Done functional simulation (N instructions simulated)"
// over the launches after the runner's "vesk-gpgpusim job <n>" line.
std::vector<long long> instructions_per_job(const std::string& log, size_t jobs) {
  std::vector<long long> n(jobs, 0);
  std::istringstream in(log);
  std::string line;
  long current = -1;
  const std::string job_key = "vesk-gpgpusim job ", insn_key = "Done functional simulation (";
  while (std::getline(in, line)) {
    if (line.rfind(job_key, 0) == 0) current = std::atol(line.c_str() + job_key.size());
    const auto at = line.find(insn_key);
    if (at != std::string::npos && current >= 0 && size_t(current) < jobs)
      n[current] += std::atoll(line.c_str() + at + insn_key.size());
  }
  return n;
}

// Runs `jobs` in one runner process (GPGPU-Sim parses the PTX and runs ptxas once) in a fresh
// directory holding GPGPU-Sim's configuration. A failed run returns no results and fails the
// calling test with the log's tail, or, given `failure_log`, leaves the log there.
std::vector<SimRun> run_on_gpgpusim(const std::vector<Job>& jobs, const std::string& name,
                                    const std::string& runner = VESK_GPGPUSIM_RUNNER,
                                    std::string* failure_log = nullptr) {
  static int serial = 0;
  const std::string dir = std::string(VESK_GPGPUSIM_WORK_DIR) + "/" + name + "." +
                          std::to_string(getpid()) + "." + std::to_string(serial++);
  const std::string setup = "rm -rf '" + dir + "' && mkdir -p '" + dir +
                            "' && cp '" VESK_GPGPUSIM_DIR "/run/'* '" + dir + "'/";
  EXPECT_EQ(std::system(setup.c_str()), 0);
  std::string args;
  for (size_t i = 0; i < jobs.size(); ++i) {
    write_job(dir + "/job" + std::to_string(i) + ".bin", jobs[i]);
    args += " job" + std::to_string(i) + ".bin result" + std::to_string(i) + ".bin";
  }
  // GPGPU-Sim extracts the PTX with $CUDA_INSTALL_PATH/bin/cuobjdump and reads it from files
  // (the PTX_SIM_* / CUOBJDUMP_SIM_FILE settings of its setup_environment).
  const std::string cmd =
      "cd '" + dir +
      "' && CUDA_INSTALL_PATH='" VESK_GPGPUSIM_DIR
      "/cuda' PTX_SIM_USE_PTX_FILE=1.ptx PTX_SIM_KERNELFILE=_1.ptx CUOBJDUMP_SIM_FILE=jj "
      "LD_LIBRARY_PATH='" VESK_GPGPUSIM_DIR "/lib' '" +
      runner + "'" + args + " > run.log 2>&1";
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string log = read_file(dir + "/run.log");
  const bool ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && failure_log) {
    *failure_log = log;
    if (!std::getenv("VESK_GPGPUSIM_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
    return {};
  }
  if (!ok) {
    ADD_FAILURE() << name << ": runner failed (status " << status << "), log tail:\n"
                  << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    return {};
  }
  const std::vector<long long> insn = instructions_per_job(log, jobs.size());
  std::vector<SimRun> runs(jobs.size());
  long long total = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    runs[i].buffers = read_result(dir + "/result" + std::to_string(i) + ".bin");
    runs[i].instructions = insn[i];
    total += insn[i];
    EXPECT_EQ(runs[i].buffers.size(), jobs[i].buffers.size());
  }
  std::printf("[gpgpusim] %-36s %3zu jobs %8.1f s %14lld instructions\n", name.c_str(), jobs.size(),
              seconds, total);
  std::fflush(stdout);
  if (!std::getenv("VESK_GPGPUSIM_KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
  return runs;
}

template <class T>
void copy_into(std::vector<T>& v, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(bytes.size(), v.size() * sizeof(T));
  std::memcpy(v.data(), bytes.data(), bytes.size());
}

// First differing element of two equally long arrays, or -1.
template <class T>
long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return long(i);
  return -1;
}

// ------------------------------------------------------------------------------- scheduler

struct SchedulerCase {
  std::vector<int> seqlens;
  int parts;
};

TEST(GpgpuSimScheduler, PlanEqualsSimulatedDeviceAndHostPlan) {
  const std::vector<SchedulerCase> cases = {{{1}, 1},
                                            {{64, 65, 300}, 1},
                                            {{64, 65, 300}, 4},
                                            {{1, 64, 65, 333, 1000, 0}, 7},
                                            {{4096, 97, 2048}, 132}};
  std::vector<Job> jobs;
  std::vector<std::vector<int>> sim_metadata, sim_splits;
  for (const SchedulerCase& sc : cases) {
    const int batch = int(sc.seqlens.size());
    std::vector<int> metadata(size_t(sc.parts) * TileSchedulerMetaDataSize, -7),
        splits(batch + 1, -7);
    std::vector<int> seqlens = sc.seqlens;
    Mla_metadata_params p = vesk::launch::make_scheduler_record(
        seqlens.data(), batch, metadata.data(), splits.data(), sc.parts);
    Job job;
    job.kind = Kind::scheduler;
    job.set_record(p);
    job.add(seqlens);
    job.add(metadata);
    job.add(splits);
    jobs.push_back(job);
    vesk::sim::reset_device();
    get_mla_metadata_func(p, nullptr);  // simulated device, in place
    sim_metadata.push_back(metadata);
    sim_splits.push_back(splits);
  }
  const std::vector<SimRun> runs = run_on_gpgpusim(jobs, "scheduler");
  ASSERT_EQ(runs.size(), cases.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    const SchedulerCase& sc = cases[c];
    std::vector<int> metadata(sim_metadata[c].size()), splits(sim_splits[c].size());
    copy_into(metadata, runs[c].buffers[1]);
    copy_into(splits, runs[c].buffers[2]);
    EXPECT_EQ(metadata, sim_metadata[c]) << "case " << c;
    EXPECT_EQ(splits, sim_splits[c]) << "case " << c;
    const vesk::launch::HostPlan plan =
        vesk::launch::host_plan(sc.seqlens.data(), int(sc.seqlens.size()), sc.parts,
                                vesk::config::kPageBlockSize, vesk::config::kSplitOverheadBlocks);
    std::vector<int> host(metadata.size());
    std::memcpy(host.data(), plan.parts.data(), host.size() * sizeof(int));
    EXPECT_EQ(metadata, host) << "case " << c;
    EXPECT_EQ(splits, plan.num_splits) << "case " << c;
    EXPECT_GT(runs[c].instructions, 0) << "case " << c;
  }
}

// ------------------------------------------------------------------------------- attention

enum class Instance { bf16, fp16, fp8_bf16, fp8_fp16 };
const char* instance_name(Instance i) {
  switch (i) {
    case Instance::bf16:
      return "bf16";
    case Instance::fp16:
      return "fp16";
    case Instance::fp8_bf16:
      return "fp8_bf16";
    default:
      return "fp8_fp16";
  }
}
bool is_fp8(Instance i) { return i == Instance::fp8_bf16 || i == Instance::fp8_fp16; }
// The dense entries' job kind of the instance, or the sparse entry's.
Kind kind_of(Instance i, bool sparse) {
  switch (i) {
    case Instance::bf16:
      return sparse ? Kind::sparse_bf16 : Kind::attention_bf16;
    case Instance::fp16:
      return sparse ? Kind::sparse_fp16 : Kind::attention_fp16;
    case Instance::fp8_bf16:
      return sparse ? Kind::sparse_fp8_bf16 : Kind::attention_fp8_bf16;
    default:
      return sparse ? Kind::sparse_fp8_fp16 : Kind::attention_fp8_fp16;
  }
}

// The job of one attention call of batch t with record p (its buffers in their state before the
// launch); a sparse call's indices and key counts follow the outputs.
template <class Element>
Job attention_job(Batch<Element>& t, Kind kind, const Vesk_fwd_mla_params& p) {
  Job job;
  job.kind = kind;
  job.set_record(p);
  job.add(t.seqlens);
  job.add(t.q);
  if (t.cfg.fp8_cache)
    job.add(t.cache8);
  else
    job.add(t.cache);
  job.add(t.block_table);
  job.add(t.metadata);
  job.add(t.num_splits);
  job.add(t.out);
  job.add(t.lse);
  job.add(t.lse_accum);
  job.add(t.out_accum);
  return job;
}
constexpr size_t kOutBuffer = 6;  // out, lse, lse_accum, out_accum follow

template <class Element>
void take_outputs(Batch<Element>& t, const SimRun& r) {
  copy_into(t.out, r.buffers[kOutBuffer]);
  copy_into(t.lse, r.buffers[kOutBuffer + 1]);
  copy_into(t.lse_accum, r.buffers[kOutBuffer + 2]);
  copy_into(t.out_accum, r.buffers[kOutBuffer + 3]);
}

// The simulated device's run of the same call.
template <class Element>
void run_on_simulated_device(Batch<Element>& t) {
  Vesk_fwd_mla_params p = t.params();
  launch(t, p);
  ASSERT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports().front();
}

// Mismatches of the outputs against the float64 reference: every row's output and log-sum-exp,
// split partials of cut sequences, and rows past seqlen_q untouched (tolerances of the
// simulated device's attention tests: P and the output are rounded once each to Element).
template <class Element>
int reference_mismatches(Batch<Element>& t, std::string& why) {
  const double u = unit_roundoff<Element>();
  const float inf = std::numeric_limits<float>::infinity();
  int bad = 0;
  auto fail = [&](const std::string& what) {
    if (bad++ < 6) why += what + "\n";
  };
  auto out_tol = [&](double ref) { return 2 * u * (1.0 + std::fabs(ref)); };
  for (int b = 0; b < t.batch; ++b) {
    const auto pieces = t.pieces(b);
    for (int h = 0; h < t.heads; ++h) {
      const auto refs = t.references(b, h, pieces);
      for (int i = 0; i < t.seqlen_q; ++i) {
        const RefRow& ref = refs[i].whole;
        const Element* o = t.out_row(b, i, h);
        const float lse = t.lse[(size_t(b) * t.heads + h) * t.seqlen_q + i];
        const std::string at =
            "b=" + std::to_string(b) + " h=" + std::to_string(h) + " i=" + std::to_string(i) + ": ";
        if (ref.empty) {
          if (lse != inf) fail(at + "empty row lse " + std::to_string(lse));
          for (int d = 0; d < kHeadDimV; ++d)
            if (float(o[d]) != 0.f) {
              fail(at + "empty row output not zero");
              break;
            }
          continue;
        }
        if (!(std::fabs(lse - ref.lse) <= lse_tolerance(ref.lse)))
          fail(at + "lse " + std::to_string(lse) + " vs " + std::to_string(ref.lse));
        for (int d = 0; d < kHeadDimV; ++d)
          if (!(std::fabs(double(float(o[d])) - ref.out[d]) <= out_tol(ref.out[d]))) {
            fail(at + "out[" + std::to_string(d) + "] " + std::to_string(float(o[d])) + " vs " +
                 std::to_string(ref.out[d]));
            break;
          }
        if (pieces.size() < 2) continue;
        for (size_t k = 0; k < pieces.size(); ++k) {
          const size_t row = ((size_t(t.num_splits[b]) + k) * t.heads + h) * t.seqlen_q + i;
          const RefRow& pr = refs[i].pieces[k];
          if (pr.empty) continue;
          if (!(std::fabs(t.lse_accum[row] - pr.lse) <= lse_tolerance(pr.lse)))
            fail(at + "split " + std::to_string(k) + " lse " + std::to_string(t.lse_accum[row]));
          const float* po = t.out_accum.data() + row * kHeadDimV;
          for (int d = 0; d < kHeadDimV; ++d)
            if (!(std::fabs(po[d] - pr.out[d]) <= out_tol(pr.out[d]))) {
              fail(at + "split " + std::to_string(k) + " out[" + std::to_string(d) + "]");
              break;
            }
        }
      }
      for (int i = t.seqlen_q; i < t.seqlen_q + kGuardRows; ++i)
        for (int d = 0; d < kHeadDimV; ++d)
          if (float(t.out_row(b, i, h)[d]) != float(Element(kSentinel))) {
            fail("guard row " + std::to_string(i) + " written");
            break;
          }
    }
  }
  return bad;
}

struct AttentionCase {
  std::string name;
  std::vector<int> seqlens;
  int query_len, num_groups, parts;
  bool causal;
};

// Key lengths 1, 64, 65 and a few hundred; one part and several (split sequences and the
// combine kernel); folded query rows of one tile (64) and two tiles (128: two query tokens).
const std::vector<AttentionCase> kPaddedCases = {
    {"keys_1_64_65_300_one_part", {1, 64, 65, 300}, 1, 64, 1, false},
    {"keys_1_64_65_300_three_parts_causal", {1, 64, 65, 300}, 1, 64, 3, true},
    {"keys_65_200_two_tiles_two_parts", {65, 200}, 2, 64, 2, false},
    {"keys_64_300_two_tiles_causal", {64, 300}, 2, 64, 3, true},
};
// At most 32 folded rows: the small-row kernel (16 rows: N = 16; 2 tokens x 16 heads: N = 32).
const std::vector<AttentionCase> kSmallRowCases = {
    {"keys_65_200_16_rows_two_parts", {65, 200}, 1, 16, 2, false},
    {"keys_1_64_300_32_rows_causal", {1, 64, 300}, 2, 16, 3, true},
};
// Sparse attention (one query token, indices naming every key in order): the padded kernel at 64
// heads, the small-row one at 16.
const std::vector<AttentionCase> kSparseCases = {
    {"keys_1_64_65_300_64_heads_three_parts", {1, 64, 65, 300}, 1, 64, 3, false},
    {"keys_65_200_16_heads_two_parts", {65, 200}, 1, 16, 2, false},
};
std::vector<AttentionCase> all_attention_cases() {
  std::vector<AttentionCase> all = kPaddedCases;
  all.insert(all.end(), kSmallRowCases.begin(), kSmallRowCases.end());
  return all;
}

// How a runner's results must relate to the simulated device's.
enum class Expect {
  reference,  // within the reference's tolerances (nvcc contracts multiply-adds, the host does not)
  same_bits,  // and bit for bit equal to the simulated device (a build without contraction)
  failure,    // a corrupted build: every case outside the tolerances
};

// Sparse: the same cases (one query token each) as sparse attention over indices naming every key
// of the sequence in order, whose results are the dense call's (the reference's tolerances, and
// bit for bit against the simulated device's sparse launch without contraction).
template <class Element>
void check_instance(Instance instance, const std::string& runner, Expect expect,
                    const std::string& label,
                    const std::vector<AttentionCase>& cases = all_attention_cases(),
                    bool sparse = false) {
  std::vector<Batch<Element>> sim, gpu;
  std::vector<Job> jobs;
  std::vector<Gathered<Element>> gathered;
  gathered.reserve(cases.size());  // the jobs' records point into them
  for (const AttentionCase& c : cases) {
    Config cfg;
    cfg.name = c.name;
    cfg.causal = c.causal;
    cfg.seqlens = c.seqlens;
    cfg.query_len = c.query_len;
    cfg.num_groups = c.num_groups;
    cfg.num_heads = 1;
    cfg.num_parts = c.parts;
    cfg.fp8_cache = is_fp8(instance);
    cfg.seed = 11 + uint32_t(jobs.size());
    vesk::sim::reset_device();
    Batch<Element> t(cfg);  // plans on the simulated device
    Vesk_fwd_mla_params p = t.params();
    if (sparse) {
      std::mt19937 rng(1);
      gathered.emplace_back(t, false, 0, rng);
      gathered.back().fill(p);
    }
    Job job = attention_job(t, kind_of(instance, sparse), p);
    if (sparse) job.add(gathered.back().indices), job.add(gathered.back().topk_length);
    jobs.push_back(std::move(job));
    gpu.push_back(t);
    if (sparse)
      launch_sparse(t, gathered.back());
    else
      run_on_simulated_device(t);
    sim.push_back(std::move(t));
  }
  const std::vector<SimRun> runs = run_on_gpgpusim(
      jobs, std::string(sparse ? "sparse_" : "attention_") + instance_name(instance) + label,
      runner);
  ASSERT_EQ(runs.size(), jobs.size());
  int failing_cases = 0;
  for (size_t c = 0; c < jobs.size(); ++c) {
    Batch<Element>& g = gpu[c];
    take_outputs(g, runs[c]);
    std::string why;
    const int bad = reference_mismatches(g, why);
    if (bad > 0) ++failing_cases;
    if (expect == Expect::failure) continue;
    size_t same = 0;
    for (size_t x = 0; x < g.out.size(); ++x)
      same += std::memcmp(&g.out[x], &sim[c].out[x], sizeof(Element)) == 0;
    std::printf(
        "[gpgpusim]   %-40s %12lld instructions, %6.2f%% of the output bit-identical to the "
        "simulated device\n",
        cases[c].name.c_str(), runs[c].instructions, 100.0 * double(same) / double(g.out.size()));
    EXPECT_GT(runs[c].instructions, 0);
    EXPECT_EQ(bad, 0) << cases[c].name << ": " << bad << " mismatches against the reference\n"
                      << why;
    if (expect != Expect::same_bits) continue;
    // The attention kernel's results: the split partials, and the rows of sequences in one piece
    // (written by the attention kernel itself). The combine kernel's merged rows use expf/logf,
    // CUDA's own functions on the GPU and the host's libm on the simulated device: those rows
    // are held to the reference's tolerances above.
    EXPECT_EQ(first_difference(g.lse_accum, sim[c].lse_accum), -1)
        << cases[c].name << ": lse_accum";
    EXPECT_EQ(first_difference(g.out_accum, sim[c].out_accum), -1)
        << cases[c].name << ": out_accum";
    for (int b = 0; b < g.batch; ++b) {
      if (g.pieces(b).size() > 1) continue;
      for (int i = 0; i < g.seqlen_q; ++i) {
        const size_t at = (size_t(b) * g.heads) * g.seqlen_q + i;  // one key head
        EXPECT_EQ(std::memcmp(&g.lse[at], &sim[c].lse[at], sizeof(float)), 0)
            << cases[c].name << ": softmax_lse of b=" << b << " i=" << i;
        EXPECT_EQ(
            std::memcmp(g.out_row(b, i, 0), sim[c].out_row(b, i, 0), kHeadDimV * sizeof(Element)),
            0)
            << cases[c].name << ": out of b=" << b << " i=" << i;
      }
    }
  }
  if (expect == Expect::failure)
    EXPECT_EQ(failing_cases, int(jobs.size()))
        << "the corrupted build stayed within the tolerances on some case";
}

// The GPU build as shipped (contracted multiply-adds) against the reference, every instance.
TEST(GpgpuSimAttention, Bf16) {
  check_instance<cutlass::bfloat16_t>(Instance::bf16, VESK_GPGPUSIM_RUNNER, Expect::reference, "");
}
TEST(GpgpuSimAttention, Fp16) {
  check_instance<cutlass::half_t>(Instance::fp16, VESK_GPGPUSIM_RUNNER, Expect::reference, "");
}
TEST(GpgpuSimAttention, Fp8CacheBf16) {
  check_instance<cutlass::bfloat16_t>(Instance::fp8_bf16, VESK_GPGPUSIM_RUNNER, Expect::reference,
                                      "");
}
TEST(GpgpuSimAttention, Fp8CacheFp16) {
  check_instance<cutlass::half_t>(Instance::fp8_fp16, VESK_GPGPUSIM_RUNNER, Expect::reference, "");
}

// The same source built without contraction: bit for bit the simulated device's results.
TEST(GpgpuSimAttentionUncontracted, Bf16) {
  check_instance<cutlass::bfloat16_t>(Instance::bf16, VESK_GPGPUSIM_RUNNER_NOFMA, Expect::same_bits,
                                      "_nofma");
}
TEST(GpgpuSimAttentionUncontracted, Fp16) {
  check_instance<cutlass::half_t>(Instance::fp16, VESK_GPGPUSIM_RUNNER_NOFMA, Expect::same_bits,
                                  "_nofma");
}
TEST(GpgpuSimAttentionUncontracted, Fp8CacheBf16) {
  check_instance<cutlass::bfloat16_t>(Instance::fp8_bf16, VESK_GPGPUSIM_RUNNER_NOFMA,
                                      Expect::same_bits, "_nofma");
}
TEST(GpgpuSimAttentionUncontracted, Fp8CacheFp16) {
  check_instance<cutlass::half_t>(Instance::fp8_fp16, VESK_GPGPUSIM_RUNNER_NOFMA, Expect::same_bits,
                                  "_nofma");
}

// Sparse attention through the same runners: one instance per cache, the two query types between
// them.
TEST(GpgpuSimSparse, Bf16) {
  check_instance<cutlass::bfloat16_t>(Instance::bf16, VESK_GPGPUSIM_RUNNER, Expect::reference, "",
                                      kSparseCases, true);
}
TEST(GpgpuSimSparse, Fp8CacheFp16) {
  check_instance<cutlass::half_t>(Instance::fp8_fp16, VESK_GPGPUSIM_RUNNER, Expect::reference, "",
                                  kSparseCases, true);
}
TEST(GpgpuSimSparseUncontracted, Bf16) {
  check_instance<cutlass::bfloat16_t>(Instance::bf16, VESK_GPGPUSIM_RUNNER_NOFMA, Expect::same_bits,
                                      "_nofma", kSparseCases, true);
}
TEST(GpgpuSimSparseUncontracted, Fp8CacheFp16) {
  check_instance<cutlass::half_t>(Instance::fp8_fp16, VESK_GPGPUSIM_RUNNER_NOFMA, Expect::same_bits,
                                  "_nofma", kSparseCases, true);
}

// Negative controls: builds with one corrupted operand order each must fail on every case of the
// padded kernel (the swizzle control corrupts its m64n64k16 score MMA only).
TEST(GpgpuSimNegativeControl, SwappedF16x2HalvesFail) {
  check_instance<cutlass::half_t>(Instance::fp8_fp16, VESK_GPGPUSIM_RUNNER_F16X2, Expect::failure,
                                  "_control", kPaddedCases);
}
TEST(GpgpuSimNegativeControl, WrongSwizzleModeFails) {
  check_instance<cutlass::bfloat16_t>(Instance::bf16, VESK_GPGPUSIM_RUNNER_SWIZZLE, Expect::failure,
                                      "_control", kPaddedCases);
}

// ------------------------------------------------------------------------------- copy pipeline

// The pipeline of pipeline_copy.h over an 80 x 64 bf16 matrix: six tiles through two stages (full
// barriers in phases 0, 1, 0), boxes inside the matrix, partly below it, above it (negative row),
// left of it (negative column) and wholly outside. Under GPGPU-Sim and on the simulated device the
// bytes that landed must equal each other and the box as the 128-byte swizzle places it (element
// (r, c) of the box at byte offset (r * 64 + c) * 2 with bits 4-6 XORed with bits 7-9), zeros
// outside the matrix, then the tile's gathered chunks. The runner whose consumers wait on the
// other parity of the full barriers must end in GPGPU-Sim's mbarrier deadlock report.
TEST(GpgpuSimPipeline, CopyLandsAsOnSimulatedDevice) {
  constexpr int kRows = 80;
  const std::vector<int> coords = {0, 0, 0, 32, 0, 56, 0, -8, -16, 40, 0, 80};
  const int tiles = int(coords.size()) / 2;
  std::vector<uint16_t> matrix(size_t(kRows) * kCopyBoxCols);
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = uint16_t(0x3c00 + i * 7);
  std::vector<uint4> chunks(size_t(tiles) * kCopyChunks);
  std::mt19937 rng(11);
  for (uint4& c : chunks) c = {unsigned(rng()), unsigned(rng()), unsigned(rng()), unsigned(rng())};
  std::vector<uint8_t> out(size_t(tiles) * kCopyTileBytes, 0xA5);

  std::vector<uint8_t> expected(out.size());
  for (int k = 0; k < tiles; ++k) {
    uint8_t* tile = expected.data() + size_t(k) * kCopyTileBytes;
    for (int r = 0; r < kCopyBoxRows; ++r)
      for (int c = 0; c < kCopyBoxCols; ++c) {
        const int row = coords[2 * k + 1] + r, col = coords[2 * k] + c;
        const bool inside = row >= 0 && row < kRows && col >= 0 && col < kCopyBoxCols;
        const uint16_t v = inside ? matrix[size_t(row) * kCopyBoxCols + col] : 0;
        const int offset = (r * kCopyBoxCols + c) * 2;
        std::memcpy(tile + (offset ^ (((offset >> 7) & 7) << 4)), &v, 2);
      }
    std::memcpy(tile + kCopyBoxBytes, &chunks[size_t(k) * kCopyChunks], kCopyChunks * 16);
  }

  PipelineCopyRecord r;
  r.matrix = matrix.data();
  r.rows = kRows;
  r.tiles = tiles;
  r.coords = coords.data();
  r.chunks = chunks.data();
  r.out = out.data();
  Job job;
  job.kind = Kind::pipeline_copy;
  job.set_record(r);
  job.add(matrix);
  job.add(coords);
  job.add(chunks);
  job.add(out);

  std::vector<uint8_t> sim_out = out;
  r.out = sim_out.data();
  vesk::sim::reset_device();
  {
    vesk::sim::GlobalBuffers buffers;
    buffers.add(matrix, "matrix").add(coords, "coords").add(chunks, "chunks").add(sim_out, "out");
    run_pipeline_copy(r);
    ASSERT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports().front();
  }
  EXPECT_EQ(first_difference(sim_out, expected), -1);

  const std::vector<SimRun> runs = run_on_gpgpusim({job}, "pipeline_copy");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(first_difference(runs[0].buffers[3], sim_out), -1);
  EXPECT_GT(runs[0].instructions, 0);

  // The consumers pass their first waits without waiting for the data and from then on release and
  // wait out of step with the producers, until every thread waits on a phase that cannot come.
  std::string log;
  const std::vector<SimRun> wrong =
      run_on_gpgpusim({job}, "pipeline_copy_parity", VESK_GPGPUSIM_RUNNER_PARITY, &log);
  EXPECT_TRUE(wrong.empty()) << "the runner waiting on the wrong parity completed";
  EXPECT_NE(log.find("deadlock: mbarrier waits made no progress"), std::string::npos)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// ------------------------------------------------------------------------------- FP8 conversion

// The FP8 key loader's dequantisation of every e4m3 code under every scale of the probe's table
// (fp8_convert_probe.h), both query types: under GPGPU-Sim the simulated device's bits (NaNs as
// NaNs). tests/cpp/fp8_convert_test.cpp holds the simulated device to the value-by-value
// conversion.
TEST(GpgpuSimFp8Convert, EveryCodeUnderEveryScaleEqualsSimulatedDevice) {
  const std::vector<uint8_t> page = vesk_test::probe_page();
  std::vector<Job> jobs;
  std::vector<std::vector<uint16_t>> sim_out;
  for (const int fp16 : {0, 1}) {
    std::vector<uint16_t> out(size_t(vesk_test::kProbeRows) * vesk::config::kHeadSize, 0xDEAD);
    vesk_test::Fp8ConvertProbeRecord r;
    r.page = page.data();
    r.out = out.data();
    r.fp16 = fp16;
    Job job;
    job.kind = Kind::fp8_convert;
    job.set_record(r);
    job.add(page);
    job.add(out);
    jobs.push_back(job);
    vesk::sim::reset_device();
    {
      vesk::sim::GlobalBuffers buffers;
      buffers.add(page, "page").add(out, "out");
      vesk_test::run_fp8_convert_probe(r);
      ASSERT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports().front();
    }
    sim_out.push_back(out);
  }
  const std::vector<SimRun> runs = run_on_gpgpusim(jobs, "fp8_convert");
  ASSERT_EQ(runs.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // A NaN's sign is the one bit the two simulators may set differently (each carries it through
    // float products from an input NaN, where the GPU's FMUL gives the canonical NaN); all other
    // elements bit for bit.
    const uint16_t exponent = i ? 0x7C00 : 0x7F80;
    auto is_nan = [&](uint16_t x) { return (x & 0x7FFF) > exponent; };
    std::vector<uint16_t> out(sim_out[i].size());
    copy_into(out, runs[i].buffers[1]);
    int differ = 0;
    for (size_t e = 0; e < out.size(); ++e) {
      if (out[e] == sim_out[i][e] || (is_nan(out[e]) && is_nan(sim_out[i][e]))) continue;
      if (differ++ < 4)
        ADD_FAILURE() << (i ? "float16" : "bfloat16") << " query: element " << e << " is 0x"
                      << std::hex << out[e] << ", simulated device 0x" << sim_out[i][e];
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(runs[i].instructions, 0);
  }
}

// ------------------------------------------------------------------------------- append

// Every append instance: 16-bit rows copied, FP8 rows quantised; slots negative or past the
// cache skipped; bytes no slot names left as they were. Bit for bit against the simulated device,
// and the 16-bit rows against their inputs.
TEST(GpgpuSimAppend, RowsEqualSimulatedDevice) {
  constexpr int kRope = kHeadDim - kHeadDimV, kBlocks = 3, kTokens = 11;
  constexpr int64_t kSlots = int64_t(kBlocks) * kPageBlockSize;
  struct Instance {
    Kind kind;
    bool fp8, half, int32;
  };
  const std::vector<Instance> instances = {{Kind::append_bf16_i64, false, false, false},
                                           {Kind::append_fp16_i64, false, true, false},
                                           {Kind::append_fp8_bf16_i64, true, false, false},
                                           {Kind::append_fp8_fp16_i64, true, true, false},
                                           {Kind::append_bf16_i32, false, false, true},
                                           {Kind::append_fp16_i32, false, true, true},
                                           {Kind::append_fp8_bf16_i32, true, false, true},
                                           {Kind::append_fp8_fp16_i32, true, true, true}};
  const std::vector<int64_t> slot_list = {0, 63, 64, 130, -1, kSlots, 191, 5, -7, 100, kSlots + 64};
  std::vector<Job> jobs;
  std::vector<std::vector<uint8_t>> expected;
  std::vector<std::vector<uint16_t>> latents, ropes;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-3.f, 3.f);
  for (const Instance& in : instances) {
    const int row_bytes = in.fp8 ? vesk::config::kFp8RowBytes : 2 * kHeadDim;
    std::vector<uint8_t> cache(size_t(kSlots) * row_bytes, 0x5A);
    std::vector<uint16_t> latent(size_t(kTokens) * kHeadDimV), rope(size_t(kTokens) * kRope);
    auto bits = [&](float x) -> uint16_t {
      if (in.half) return cutlass::half_t(x).raw();
      return cutlass::bfloat16_t(x).raw();
    };
    for (auto& x : latent) x = bits(uni(rng));
    for (auto& x : rope) x = bits(uni(rng));
    std::vector<int64_t> slots64 = slot_list;
    std::vector<int32_t> slots32(slot_list.begin(), slot_list.end());
    Vesk_append_params p{};
    p.cache_ptr = cache.data();
    p.latent_ptr = latent.data();
    p.rope_ptr = rope.data();
    p.slots_ptr = in.int32 ? static_cast<const void*>(slots32.data())
                           : static_cast<const void*>(slots64.data());
    p.num_tokens = kTokens;
    p.num_slots = kSlots;
    p.cache_row_stride = in.fp8 ? row_bytes : row_bytes / 2;
    p.cache_block_stride = kPageBlockSize * p.cache_row_stride;
    p.latent_row_stride = kHeadDimV;
    p.rope_row_stride = kRope;
    Job job;
    job.kind = in.kind;
    job.set_record(p);
    job.add(cache);
    job.add(latent);
    job.add(rope);
    if (in.int32)
      job.add(slots32);
    else
      job.add(slots64);
    jobs.push_back(job);
    vesk::sim::reset_device();
    {
      vesk::sim::GlobalBuffers buffers;
      buffers.add(cache, "kcache").add(latent, "latent").add(rope, "rope");
      if (in.int32)
        buffers.add(slots32, "slots");
      else
        buffers.add(slots64, "slots");
      using bf16 = cutlass::bfloat16_t;
      using f16 = cutlass::half_t;
      switch (in.kind) {
        case Kind::append_bf16_i64:
          run_append_kvcache<bf16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp16_i64:
          run_append_kvcache<f16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp8_bf16_i64:
          run_append_kvcache_fp8<bf16, int64_t>(p, nullptr);
          break;
        case Kind::append_fp8_fp16_i64:
          run_append_kvcache_fp8<f16, int64_t>(p, nullptr);
          break;
        case Kind::append_bf16_i32:
          run_append_kvcache<bf16, int32_t>(p, nullptr);
          break;
        case Kind::append_fp16_i32:
          run_append_kvcache<f16, int32_t>(p, nullptr);
          break;
        case Kind::append_fp8_bf16_i32:
          run_append_kvcache_fp8<bf16, int32_t>(p, nullptr);
          break;
        default:
          run_append_kvcache_fp8<f16, int32_t>(p, nullptr);
          break;
      }
      ASSERT_TRUE(vesk::sim::reports().empty()) << vesk::sim::reports().front();
    }
    expected.push_back(cache);
    latents.push_back(latent);
    ropes.push_back(rope);
  }
  const std::vector<SimRun> runs = run_on_gpgpusim(jobs, "append");
  ASSERT_EQ(runs.size(), jobs.size());
  for (size_t i = 0; i < instances.size(); ++i) {
    const std::vector<uint8_t>& cache = runs[i].buffers[0];
    EXPECT_EQ(first_difference(cache, expected[i]), -1) << "instance " << i;
    EXPECT_GT(runs[i].instructions, 0);
    if (instances[i].fp8) continue;
    // 16-bit rows: latent then rope of the token whose slot names the row, else untouched.
    std::vector<int> token_of(kSlots, -1);
    for (int t = 0; t < kTokens; ++t)
      if (slot_list[t] >= 0 && slot_list[t] < kSlots) token_of[slot_list[t]] = t;
    for (int64_t slot = 0; slot < kSlots; ++slot) {
      const uint8_t* row = cache.data() + slot * 2 * kHeadDim;
      const int t = token_of[slot];
      if (t < 0) {
        EXPECT_TRUE(std::all_of(row, row + 2 * kHeadDim, [](uint8_t b) { return b == 0x5A; }))
            << "slot " << slot;
        continue;
      }
      EXPECT_EQ(std::memcmp(row, latents[i].data() + size_t(t) * kHeadDimV, 2 * kHeadDimV), 0)
          << "slot " << slot;
      EXPECT_EQ(std::memcmp(row + 2 * kHeadDimV, ropes[i].data() + size_t(t) * kRope, 2 * kRope), 0)
          << "slot " << slot;
    }
  }
}

}  // namespace
