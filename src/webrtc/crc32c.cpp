/*
 * Runs the CRC-32C instruction over eight-byte words, then over the remaining bytes; builds for
 * other processors report no support and get a stub.
 */
#include "webrtc/crc32c.h"

#include <cstring>

namespace brindlemo::webrtc {

bool HaveHardwareCrc32c() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32c(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t crc = 0xFFFFFFFFu;
  for (; length >= 8; p += 8, length -= 8) {
    uint64_t word;
    // Copying allows an unaligned p; 20 bytes take two rounds here and four single-byte steps
    // below.
    std::memcpy(&word, p, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto crc32 = static_cast<uint32_t>(crc);
  for (; length > 0; ++p, --length) crc32 = __builtin_ia32_crc32qi(crc32, *p);
  return ~crc32;
}
#else
uint32_t Crc32c(const void*, size_t) { return 0; }
#endif

}  // namespace brindlemo::webrtc
