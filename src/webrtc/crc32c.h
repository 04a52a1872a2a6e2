#pragma once
// CRC-32C (Castagnoli) with the x86 SSE4.2 instruction, in the form SCTP
// stores in its common header: the complemented register, in host order.
// Pure, any thread.

#include <cstddef>
#include <cstdint>

namespace brindlemo::webrtc {

// Whether this processor has the instruction; Crc32c needs it.
bool HaveHardwareCrc32c();
uint32_t Crc32c(const void* data, size_t length);

}  // namespace brindlemo::webrtc
