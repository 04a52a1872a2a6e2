#pragma once
// Byte-string vocabulary of the encrypted format: owned buffers (Bytes) and
// read-only views of them (ByteView). Returned buffers are always newly made
// and never alias an argument.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brindlemo::e2ee {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace brindlemo::e2ee
