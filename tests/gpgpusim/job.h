// The job files exchanged between the checker (host build, simulated device) and the runner
// (nvcc build, run by GPGPU-Sim's libcudart): one launch of one of the project's launchers.
//
// Job:    "VGJ1" | u32 kind | u32 record bytes | record | u32 buffers | per buffer:
//         u64 host address | u64 bytes | bytes
// Result: "VGR1" | u32 buffers | per buffer: u64 bytes | bytes (every buffer after the launch)
// The record's pointers are host addresses inside the buffers; the runner copies each buffer to
// device memory and moves every pointer field of the record to the same offset there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk_gpgpusim {

enum class Kind : uint32_t {
  scheduler = 0,
  attention_bf16 = 1,
  attention_fp16 = 2,
  attention_fp8_bf16 = 3,
  attention_fp8_fp16 = 4,
  // Sparse attention (gathered keys): query type x cache format.
  sparse_bf16 = 5,
  sparse_fp16 = 6,
  sparse_fp8_bf16 = 7,
  sparse_fp8_fp16 = 8,
  // Append: cache format x input type x slot type.
  append_bf16_i64 = 10,
  append_fp16_i64 = 11,
  append_fp8_bf16_i64 = 12,
  append_fp8_fp16_i64 = 13,
  append_bf16_i32 = 14,
  append_fp16_i32 = 15,
  append_fp8_bf16_i32 = 16,
  append_fp8_fp16_i32 = 17,
  // The copy pipeline of pipeline_copy.h (mbarrier stages, TMA, noinc, setmaxnreg).
  pipeline_copy = 20,
  // The FP8 key loader's conversion of fp8_convert_probe.h's page (every code under every scale).
  fp8_convert = 21,
};

struct Buffer {
  uint64_t host = 0;
  std::vector<uint8_t> bytes;
};

struct Job {
  Kind kind = Kind::scheduler;
  std::vector<uint8_t> record;
  std::vector<Buffer> buffers;

  template <class Record>
  void set_record(const Record& r) {
    record.resize(sizeof(Record));
    std::memcpy(record.data(), &r, sizeof(Record));
  }
  template <class T>
  void add(const std::vector<T>& v) {
    Buffer b;
    b.host = reinterpret_cast<uintptr_t>(v.data());
    b.bytes.resize(v.size() * sizeof(T));
    std::memcpy(b.bytes.data(), v.data(), b.bytes.size());
    buffers.push_back(std::move(b));
  }
};

class File {
 public:
  File(const std::string& path, const char* mode)
      : f_(std::fopen(path.c_str(), mode)), path_(path) {
    if (!f_) throw std::runtime_error("cannot open " + path);
  }
  ~File() { std::fclose(f_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  void write(const void* p, size_t n) {
    if (n && std::fwrite(p, 1, n, f_) != n) throw std::runtime_error("cannot write " + path_);
  }
  void read(void* p, size_t n) {
    if (n && std::fread(p, 1, n, f_) != n) throw std::runtime_error("short file " + path_);
  }
  template <class T>
  void put(T x) {
    write(&x, sizeof(T));
  }
  template <class T>
  T get() {
    T x;
    read(&x, sizeof(T));
    return x;
  }

 private:
  std::FILE* f_;
  std::string path_;
};

inline void write_job(const std::string& path, const Job& job) {
  File f(path, "wb");
  f.write("VGJ1", 4);
  f.put(uint32_t(job.kind));
  f.put(uint32_t(job.record.size()));
  f.write(job.record.data(), job.record.size());
  f.put(uint32_t(job.buffers.size()));
  for (const Buffer& b : job.buffers) {
    f.put(b.host);
    f.put(uint64_t(b.bytes.size()));
    f.write(b.bytes.data(), b.bytes.size());
  }
}

inline Job read_job(const std::string& path) {
  File f(path, "rb");
  char magic[4];
  f.read(magic, 4);
  if (std::memcmp(magic, "VGJ1", 4) != 0) throw std::runtime_error(path + " is no job file");
  Job job;
  job.kind = Kind(f.get<uint32_t>());
  job.record.resize(f.get<uint32_t>());
  f.read(job.record.data(), job.record.size());
  job.buffers.resize(f.get<uint32_t>());
  for (Buffer& b : job.buffers) {
    b.host = f.get<uint64_t>();
    b.bytes.resize(f.get<uint64_t>());
    f.read(b.bytes.data(), b.bytes.size());
  }
  return job;
}

inline void write_result(const std::string& path, const std::vector<Buffer>& buffers) {
  File f(path, "wb");
  f.write("VGR1", 4);
  f.put(uint32_t(buffers.size()));
  for (const Buffer& b : buffers) {
    f.put(uint64_t(b.bytes.size()));
    f.write(b.bytes.data(), b.bytes.size());
  }
}

inline std::vector<std::vector<uint8_t>> read_result(const std::string& path) {
  File f(path, "rb");
  char magic[4];
  f.read(magic, 4);
  if (std::memcmp(magic, "VGR1", 4) != 0) throw std::runtime_error(path + " is no result file");
  std::vector<std::vector<uint8_t>> out(f.get<uint32_t>());
  for (auto& b : out) {
    b.resize(f.get<uint64_t>());
    f.read(b.data(), b.size());
  }
  return out;
}

}  // namespace vesk_gpgpusim
