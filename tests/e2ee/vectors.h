#pragma once
// Loads the BRE2 test vectors written by vectors/make_vectors.py, an encoder
// independent of ours, and small helpers to read them.

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "e2ee/bytes.h"

namespace brindlemo::e2ee::testing {

inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(BRINDLEMO_SOURCE_DIR) + "/tests/e2ee/vectors/bre2_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}

inline Bytes Unhex(const std::string& h) {
  Bytes out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}
inline std::string UnhexText(const std::string& h) {
  Bytes b = Unhex(h);
  return std::string(b.begin(), b.end());
}

// The plaintext pattern of the torrent vectors.
inline Bytes Pattern(std::size_t n, int seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return out;
}

}  // namespace brindlemo::e2ee::testing
