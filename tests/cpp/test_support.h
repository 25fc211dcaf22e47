// Helpers shared by the C++ tests: kernel launches with typed arguments, the simulated device's
// reports as text, source locations named by a report, and the value of an e4m3 code.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vesk_mla/platform/runtime.h"
#include "vesk_sim/runtime.h"

namespace vesk_test {

// Launches `kernel` on the default stream with `args` converted to its parameter types (as the
// runtime copies them). Returns the launch's error.
template <class... P, class... A>
cudaError_t run_kernel(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t smem, A&&... args) {
  std::tuple<std::decay_t<P>...> params(std::forward<A>(args)...);
  return std::apply(
      [&](auto&... p) {
        void* argv[] = {static_cast<void*>(&p)..., nullptr};  // never empty
        return vesk::rt::cudaLaunchKernel(kernel, grid, block, argv, smem, nullptr);
      },
      params);
}

// Every report of the simulated device so far, one per line.
inline std::string joined_reports() {
  std::string s;
  for (const std::string& r : vesk::sim::reports()) s += r + "\n";
  return s;
}

inline bool any_report_contains(const std::string& needle) {
  for (const std::string& r : vesk::sim::reports())
    if (r.find(needle) != std::string::npos) return true;
  return false;
}

// Whether the first "(path:line)" that `report` names is a line of that file holding `source`:
// a report must point at the statement that failed, wherever an edit moves it.
inline ::testing::AssertionResult names_line_with(const std::string& report,
                                                  const std::string& source) {
  std::smatch where;
  if (!std::regex_search(report, where, std::regex(R"(\(([^():]+):([0-9]+)\))")))
    return ::testing::AssertionFailure() << "no (path:line) in \"" << report << "\"";
  const std::string path = where[1].str();
  const int line_number = std::stoi(where[2].str());
  std::ifstream file(path);
  if (!file) return ::testing::AssertionFailure() << "cannot read " << path;
  std::string line;
  for (int i = 0; i < line_number; ++i)
    if (!std::getline(file, line))
      return ::testing::AssertionFailure() << path << " has no line " << line_number;
  if (line.find(source) == std::string::npos)
    return ::testing::AssertionFailure()
           << path << ":" << line_number << " is \"" << line << "\", not \"" << source << "\"";
  return ::testing::AssertionSuccess();
}

// The value of an e4m3fn (OCP) code: exponent bias 7, three mantissa bits, no infinities; NaN for
// 0x7F and 0xFF.
inline double e4m3_value(uint8_t code) {
  const int e = (code >> 3) & 0xF, m = code & 7;
  if ((code & 0x7F) == 0x7F) return std::numeric_limits<double>::quiet_NaN();
  const double magnitude = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
  return (code & 0x80) ? -magnitude : magnitude;
}

}  // namespace vesk_test
