#pragma once
// File contents for tests that move files around: a file of seeded random
// bytes, a file's bytes, and every file of a folder tree with its bytes, so
// a test can compare what arrived with what was sent. Plain functions; any
// thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

namespace brindlemo::testing {

// Writes `size` random bytes (the same for the same seed) to `path`,
// making its folder first.
inline void WriteRandom(const std::string& path, size_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The bytes of `path`; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `dir`, by relative name, with its bytes; empty
// when `dir` does not exist.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = ReadAll(e.path().string());
  }
  return out;
}

}  // namespace brindlemo::testing
