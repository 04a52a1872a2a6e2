/*
 * Holds the directory manifest code to two sources of truth: byte-exact vectors from an
 * independent encoder and small cases worked out by hand. The manifest is JSON that stores each
 * file's offset, and those offsets count from the start of a stream the manifest itself opens, so
 * its own length feeds back into its text. The build tests therefore compare offsets with the size
 * of the built bytes. The rest feed built or hand-broken bytes to the whole-buffer parser and to
 * the prefix decoder, which must tell "not enough bytes yet" from "can never be valid".
 */
#include "e2ee/manifest.h"

#include <gtest/gtest.h>

#include "e2ee/vectors.h"
#include "utils/text.h"

namespace brindlemo::e2ee {
namespace {

using testing::Unhex;
using testing::UnhexText;

TEST(ManifestVectors, MatchIndependentEncoder) {
  for (const auto& v : testing::Vectors()["manifests"]) {
    SCOPED_TRACE(v["label"].get<std::string>());
    std::vector<ManifestEntry> in;
    // The input offset 999 is deliberately wrong: the builder has to work out offsets itself and
    // overwrite whatever the caller passed.
    for (const auto& e : v["entries"]) in.push_back({UnhexText(e["name"]), e["type"], 999, e["length"]});
    auto built = BuildDirectoryManifest(in);
    ASSERT_TRUE(built.ok());
    auto& [bytes, entries] = *built;
    EXPECT_EQ(bytes, Unhex(v["manifest"]));
    ASSERT_EQ(entries.size(), in.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].Offset, v["offsets"][i].get<std::int64_t>());
    // The first file begins right after the manifest. A vector needs at least one entry for
    // front() to be valid.
    EXPECT_EQ(entries.front().Offset, static_cast<std::int64_t>(bytes.size()));
    auto parsed = ParseDirectoryManifest(bytes, bytes.size());
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, entries);
  }
}

TEST(Manifest, FixedPointExample) {
  auto built = BuildDirectoryManifest({{"a/c.bin", "application/octet-stream", 0, 0}, {"b.txt", "text/plain", 0, 3}});
  ASSERT_TRUE(built.ok());
  auto m = static_cast<std::int64_t>(built->first.size());
  EXPECT_EQ(built->second[0].Offset, m);
  EXPECT_EQ(built->second[1].Offset, m);  // the empty file takes no room
  EXPECT_EQ(AsText(built->first),
            fmt::format(R"([{{"name":"a/c.bin","type":"application/octet-stream","offset":{0},"length":0}},)"
                        R"({{"name":"b.txt","type":"text/plain","offset":{0},"length":3}}])",
                        m));
}

TEST(Manifest, FixedPointWhenOffsetsGainDigits) {
  // The zero-offset encoding is just below a power of ten, so the real
  // offsets are one digit longer than the first guess.
  for (int pad = 0; pad < 40; ++pad) {
    // Each pad adds one byte to the first name. At pad 0 the text with zero offsets is 92 bytes
    // and settles at 94, with offsets 94 and 99. At pad 6 it starts at 98 and settles at 102, with
    // offsets 102 and 107.
    std::vector<ManifestEntry> in = {{std::string(pad, 'x'), "t", 0, 5}, {"y", "t", 0, 1}};
    auto built = BuildDirectoryManifest(in);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->second[0].Offset, static_cast<std::int64_t>(built->first.size())) << pad;
    EXPECT_EQ(built->second[1].Offset, built->second[0].Offset + 5);
  }
}

TEST(Manifest, ParseErrors) {
  Bytes good = BuildDirectoryManifest({{"a", "t", 0, 1}})->first;
  EXPECT_EQ(ParseDirectoryManifest(good, -1).error().Text(),
            fmt::format("e2ee: bad BRE2 manifest length -1 (plaintext {} bytes)", good.size()));
  EXPECT_EQ(ParseDirectoryManifest(good, good.size() + 1).error().Text(),
            fmt::format("e2ee: bad BRE2 manifest length {} (plaintext {} bytes)", good.size() + 1, good.size()));
  // Dropping the last byte removes the closing bracket, so the length is in range but the JSON is
  // not complete.
  auto truncated = ParseDirectoryManifest(good, good.size() - 1);
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(truncated.error().Text().starts_with("e2ee: bad BRE2 directory manifest: ")) << truncated.error().Text();
  // 27 is the exact byte count of this literal, so the length check passes and the failure comes
  // from the string given as offset.
  auto wrong_type = ParseDirectoryManifest(AsBytes(R"([{"name":"a","offset":"x"}])"), 27);
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_TRUE(wrong_type.error().Text().starts_with("e2ee: bad BRE2 directory manifest: "));
}

TEST(Manifest, PrefixDecoding) {
  // The first name holds brackets, a brace and a quote, which the decoder must not take for
  // structure when it looks for the end of the array.
  Bytes m = BuildDirectoryManifest({{"a]\"[{", "t", 0, 1}, {"b", "t", 0, 2}})->first;
  Bytes stream = m;
  stream.insert(stream.end(), {'x', 'y', 'z'});
  // Every shorter prefix, the empty one included, has to ask for more bytes rather than report an
  // error.
  for (std::size_t n = 0; n < m.size(); ++n) {
    auto p = DecodeManifestPrefix(ByteView(stream).first(n));
    EXPECT_EQ(p.state, ManifestPrefix::State::kIncomplete) << n;
  }
  auto whole = DecodeManifestPrefix(stream);
  ASSERT_EQ(whole.state, ManifestPrefix::State::kComplete);
  // The three file bytes after the closing bracket are not counted.
  EXPECT_EQ(whole.length, m.size());
  EXPECT_EQ(whole.entries[0].Name, "a]\"[{");

  // Several of these are never closed, yet they must be refused at once, since no further bytes
  // could repair them.
  for (const char* bad : {"{\"a\":1}", "x[", "[{\"name\":1}]", "[{\"name\" 12345 ]]", "[1,,2 ....."}) {
    auto p = DecodeManifestPrefix(AsBytes(bad));
    EXPECT_EQ(p.state, ManifestPrefix::State::kInvalid) << bad;
  }

  // Deep nesting is refused as soon as it passes the bound, closed or not,
  // instead of being read recursively or waited on.
  for (const std::string& deep : {std::string(100000, '['), std::string(600, '[') + std::string(600, ']')}) {
    auto p = DecodeManifestPrefix(AsBytes(deep));
    EXPECT_EQ(p.state, ManifestPrefix::State::kInvalid);
    EXPECT_EQ(p.problem, "json: nesting deeper than 512 levels");
    auto whole = ParseDirectoryManifest(AsBytes(deep), static_cast<std::int64_t>(deep.size()));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().Text(), "e2ee: bad BRE2 directory manifest: json: nesting deeper than 512 levels");
  }
}

}  // namespace
}  // namespace brindlemo::e2ee
