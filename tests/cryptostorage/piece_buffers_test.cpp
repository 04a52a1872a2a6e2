#include "cryptostorage/piece_buffers.h"

#include <gtest/gtest.h>

namespace brindlemo::cryptostorage {
namespace {

TEST(PieceBuffersTest, ReusesReleasedBuffersUpToItsLimit) {
  auto pool = PieceBuffers::Make(1);
  auto a = pool->Get(1000);
  ASSERT_EQ(a->size(), 1000u);
  const std::uint8_t* storage = a->data();
  a.reset();
  EXPECT_EQ(pool->Idle(), 1u);

  // A shorter piece (the last one) takes the same storage.
  auto b = pool->Get(300);
  EXPECT_EQ(b->size(), 300u);
  EXPECT_EQ(b->data(), storage);
  EXPECT_EQ(pool->Idle(), 0u);

  // Two released at once: only one is kept.
  auto c = pool->Get(1000);
  EXPECT_NE(c->data(), b->data());
  b.reset();
  c.reset();
  EXPECT_EQ(pool->Idle(), 1u);
}

TEST(PieceBuffersTest, ABufferMayOutliveItsPool) {
  auto pool = PieceBuffers::Make(4);
  auto kept = pool->Get(64);
  (*kept)[63] = 7;
  pool.reset();
  EXPECT_EQ((*kept)[63], 7);
  kept.reset();  // freed, not handed back
}

}  // namespace
}  // namespace brindlemo::cryptostorage
