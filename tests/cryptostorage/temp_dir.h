/*
 * Gives a test a scratch directory that is deleted when its TempDir object goes away, plus helpers
 * to write, read and generate file contents. The helpers take full paths, so relative names are
 * joined with operator/ first.
 */
#pragma once
// A temporary folder per test, removed afterwards, with small file helpers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2ee/bytes.h"

namespace brindlemo::cryptostorage::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X characters in place, which needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "br-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const e2ee::Bytes& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline e2ee::Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return e2ee::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Repeatable bytes: equal n and seed give equal output. Seed 0 starts x at 1; the first step gives
// 1103527590, so the first byte is 198.
inline e2ee::Bytes Filler(std::size_t n, std::uint8_t seed) {
  e2ee::Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace brindlemo::cryptostorage::testing
