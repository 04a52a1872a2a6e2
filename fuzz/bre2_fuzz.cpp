// The BRE2 piece format against hostile bytes and hostile header fields:
// piece 0's prefix and whole pieces as a peer could send them (never a read
// outside the input, never a forged piece accepted), and header slots built
// from arbitrary names, types and sizes (always a well-formed slot whose
// sealed header opens to the same fields, or an error).

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "e2ee/bre2.h"
#include "fuzz_check.h"
#include "utils/text.h"

namespace e2ee = brindlemo::e2ee;
using e2ee::Bytes;
using e2ee::ByteView;

namespace {

const e2ee::Gcm& TestGcm() {
  static const auto gcm = *e2ee::newGCM(Bytes(e2ee::kKeySize, 0x5a));
  return *gcm;
}

void ReadPieceZero(ByteView in) {
  auto nonce = e2ee::ReadBRE2BaseNonce(in);
  if (!nonce.ok()) return;
  FUZZ_CHECK(in.size() >= 17);
  FUZZ_CHECK(nonce->size() == e2ee::kNonceSize);
  FUZZ_CHECK(std::equal(nonce->begin(), nonce->end(), in.begin() + 5));
}

// Bytes a peer sent as piece `index`: under a key it does not know, no
// input may open.
void OpenForgedPiece(ByteView in, std::uint32_t index) {
  const Bytes base(e2ee::kNonceSize, 0x11);
  auto plain = e2ee::DecryptBRE2Piece(TestGcm(), base, index, in);
  FUZZ_CHECK(!plain.ok());
}

void BuildAndOpenSlot(FuzzedDataProvider& fdp) {
  const Bytes base = fdp.ConsumeBytes<std::uint8_t>(e2ee::kNonceSize);
  const std::string name = fdp.ConsumeRandomLengthString(600);
  const std::string type = fdp.ConsumeRandomLengthString(100);
  const auto size = fdp.ConsumeIntegral<std::int64_t>();
  const auto piece_length = fdp.ConsumeIntegralInRange<std::int64_t>(-1, std::int64_t{1} << 26);
  const bool dir = fdp.ConsumeBool();
  const Bytes key(e2ee::kKeySize, 0x5a);
  auto slot = dir ? e2ee::BuildBRE2DirHeaderSlot(key, base, name, size, piece_length,
                                                 fdp.ConsumeIntegral<std::int64_t>(),
                                                 fdp.ConsumeIntegral<std::int64_t>())
                  : e2ee::BuildBRE2HeaderSlot(key, base, name, size, type, piece_length);
  if (!slot.ok()) return;
  FUZZ_CHECK(base.size() == e2ee::kNonceSize);
  FUZZ_CHECK(slot->size() == e2ee::kSlotSize);
  auto read_base = e2ee::ReadBRE2BaseNonce(*slot);
  FUZZ_CHECK(read_base.ok() && *read_base == base);

  const std::uint32_t sealed_len = (std::uint32_t{(*slot)[17]} << 24) | (std::uint32_t{(*slot)[18]} << 16) |
                                   (std::uint32_t{(*slot)[19]} << 8) | std::uint32_t{(*slot)[20]};
  FUZZ_CHECK(sealed_len >= e2ee::kTagSize && sealed_len <= e2ee::kMaxSealedHeader);
  const ByteView sealed = ByteView(*slot).subspan(e2ee::kSealedHeaderOffset, sealed_len);
  Bytes json(sealed_len - e2ee::kTagSize);
  const auto ad = e2ee::AssociatedData(e2ee::kHeaderIndex);
  FUZZ_CHECK(TestGcm().OpenInto(e2ee::NonceFor(base, e2ee::kHeaderIndex), ad, sealed, json.data()).ok());
  FUZZ_CHECK(std::all_of(slot->begin() + e2ee::kSealedHeaderOffset + sealed_len, slot->end(),
                         [](std::uint8_t b) { return b == 0; }));

  const auto header = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  FUZZ_CHECK(header.is_object());
  FUZZ_CHECK(header.value("name", std::string("?")) == brindlemo::ValidUtf8(name));
  FUZZ_CHECK(header.value("size", std::int64_t{-1}) == size);
}

// A chunk sealed as piece `index` opens to itself; any one byte changed
// (prefix aside, which the piece hash covers) does not open.
void RoundTripPiece(FuzzedDataProvider& fdp) {
  const auto index = fdp.ConsumeIntegral<std::uint32_t>();
  const Bytes base(e2ee::kNonceSize, 0x22);
  const Bytes chunk = fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, 2048));
  auto sealed = e2ee::EncryptBRE2Chunk(TestGcm(), base, index, chunk);
  FUZZ_CHECK(sealed.ok());
  Bytes piece(e2ee::kSlotSize, 0);
  piece.insert(piece.end(), sealed->begin(), sealed->end());
  auto opened = e2ee::DecryptBRE2Piece(TestGcm(), base, index, piece);
  FUZZ_CHECK(opened.ok() && *opened == chunk);
  const std::size_t at = e2ee::kSlotSize + fdp.ConsumeIntegralInRange<std::size_t>(0, sealed->size() - 1);
  piece[at] ^= 1 + fdp.ConsumeIntegralInRange<std::uint8_t>(0, 254);
  FUZZ_CHECK(!e2ee::DecryptBRE2Piece(TestGcm(), base, index, piece).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  ReadPieceZero(in);
  OpenForgedPiece(in, size > 0 ? data[0] : 0);
  FuzzedDataProvider fdp(data, size);
  if (fdp.ConsumeBool()) {
    BuildAndOpenSlot(fdp);
  } else {
    RoundTripPiece(fdp);
  }
  return 0;
}
