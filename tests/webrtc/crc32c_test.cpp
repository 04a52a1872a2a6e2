#include "webrtc/crc32c.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <random>
#include <string>

namespace brindlemo::webrtc {
namespace {

// Our checksums must be the SCTP stack's own, byte for byte, or browsers
// drop every packet; lengths cover the word loop and each tail length.
TEST(Crc32c, MatchesTheSctpStack) {
  if (!HaveHardwareCrc32c()) GTEST_SKIP() << "no SSE4.2 here; SCTP computes checksums itself";
  std::mt19937 rng(7);
  std::string data(1300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t length : {0, 1, 7, 8, 9, 12, 15, 16, 100, 1199, 1200, 1300}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Crc32c(data.data(), length), usrsctp_crc32c(data.data(), length));
  }
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);  // the published check value
}

}  // namespace
}  // namespace brindlemo::webrtc
