// The folder store of a download fed a hostile packed stream: whatever the
// manifest names and however the stream arrives in pieces, every file the
// store creates stays inside the download folder, and a broken stream is an
// error, never a crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cryptostorage/dir_store.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;
namespace cs = brindlemo::cryptostorage;

namespace {

// One scratch folder per fuzzing process: root/dest is the download folder;
// anything else appearing under root escaped from it.
const fs::path& Root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("brindlemo-fuzz-dir-store-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p / "dest");
    return p;
  }();
  return root;
}

void CheckNothingEscaped() {
  for (const auto& entry : fs::directory_iterator(Root())) {
    FUZZ_CHECK(entry.path().filename() == "dest");
  }
}

void Reset() {
  std::error_code ec;
  fs::remove_all(Root() / "dest", ec);
  fs::create_directories(Root() / "dest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reset();
  FuzzedDataProvider fdp(data, size);
  cs::DirStoreLimits limits;
  limits.max_open_files = fdp.ConsumeIntegralInRange<std::size_t>(1, 4);
  limits.max_manifest_bytes = 1 << 16;
  limits.max_held_bytes = 1 << 18;
  // A joined name is a path strictly inside the folder, made of printable
  // names only.
  const std::string dest = (Root() / "dest").string();
  const std::string name = fdp.ConsumeRandomLengthString(64);
  if (auto joined = cs::safeJoin(dest, name); joined.ok()) {
    FUZZ_CHECK(joined->size() > dest.size() + 1 && joined->starts_with(dest + "/"));
    for (const char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }

  auto store = cs::NewDirStoreForDownload(dest, limits);
  FUZZ_CHECK(store.ok());
  bool learned = false;
  (*store)->OnManifestLearned([&](const auto&, const auto&) { learned = true; });

  // The stream arrives as blocks at offsets chosen by the input, the way
  // pieces arrive out of order.
  const std::vector<std::uint8_t> stream = fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, size));
  std::size_t placed = 0;
  while (placed < stream.size() && fdp.remaining_bytes() > 0) {
    const std::size_t at = fdp.ConsumeIntegralInRange<std::size_t>(0, stream.size() - 1);
    const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(1, stream.size() - at);
    auto w = (*store)->WriteAt(cs::ByteView(stream).subspan(at, len), static_cast<std::int64_t>(at));
    if (w.ok()) FUZZ_CHECK(*w == len);
    placed += len;
  }
  (void)(*store)->WriteAt(stream, 0);
  FUZZ_CHECK(learned == (*store)->Learned());
  if ((*store)->Learned()) {
    std::vector<std::uint8_t> back(stream.size());
    (void)(*store)->ReadAt(back, 0);
  }
  (void)(*store)->Close();
  CheckNothingEscaped();
  return 0;
}
