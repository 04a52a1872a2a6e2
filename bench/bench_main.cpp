// The benchmark program: measures the engine and the encryption against
// what this machine does without them, in one run, and prints one line per
// ratio on standard output (details go to standard error). Every file lives
// in a temporary folder removed at the end; engines listen on 127.0.0.1 only,
// with DHT, LSD, UPnP and NAT-PMP off.

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_hashing.h"
#include "bench_support.h"
#include "bench_transfer.h"
#include "e2ee/bre2.h"
#include "utils/ordered_work.h"
#include "utils/log.h"

using namespace brindlemo;
using namespace brindlemo::bench;

namespace {

// Returns the exit code so that main can report and leave in one statement. Leaving by return, not
// exit, lets main's locals go out of scope and so removes the temporary folder.
int Fail(const std::string& step, const Error& e) {
  std::fprintf(stderr, "brindlemo_bench: %s: %s\n", step.c_str(), e.Text().c_str());
  return 1;
}

// getloadavg returns the number of samples it filled in, so anything but 1 means there is no
// figure. The first sample is the one-minute average.
std::string LoadAverage() {
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) return "unknown";
  return fmt::format("{:.1f} on {} cores", load[0], std::thread::hardware_concurrency());
}

// A ratio equal to the target counts as meeting it.
std::string Verdict(double ratio, double target) { return ratio >= target ? "meets" : "BELOW"; }

}  // namespace

// Runs the chosen groups in a fixed order over one test file: hashing, engine, encryption. The
// first error ends the run with 1, and a bad command line gives 2. A missed target changes just
// the printed word, and the exit code stays 0.
int main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "brindlemo_bench: %s\n%s", parsed.error().Text().c_str(), Usage().c_str());
    return 2;
  }
  const Options opt = *parsed;
  if (opt.help) {
    std::printf("%s", Usage().c_str());
    return 0;
  }
  // The engines' own lines would drown the results.
  if (!opt.verbose) utils::StandardLogger()->SetLevel(utils::Level::Warn);

  const int64_t size = opt.SizeBytes();
  auto dir = TempDir::Make("brindlemo-bench");
  if (!dir.ok()) return Fail("temporary folder", dir.error());
  // Declared after dir, so it is destroyed first: the watcher thread has ended by the time TempDir
  // removes the folder. It also has to come before the engines are created, since threads inherit
  // the signal mask of the thread that starts them.
  RemoveOnInterrupt cleanup(dir->path());
  const std::string src = *dir / "src/payload.bin";
  Detail(fmt::format("writing {} MiB of random data to {}", opt.size_mib, src));
  if (auto w = WriteRandomFile(src, size, 0x9E3779B97F4A7C15ull); !w.ok()) return Fail("test file", w.error());

  std::optional<double> facade_plain;  // seconds, shared by both transfer ratios
  // Keeps the time of the first successful run, so the engine and encryption groups compare
  // against the same figure. With --only e2ee the engine group is skipped and the transfer runs
  // when the encryption group asks for it.
  auto plain_transfer = [&]() -> Result<double> {
    if (facade_plain) return *facade_plain;
    Detail("plain transfer through the engine facade...");
    auto secs = TimeFacadePlainTransfer(*dir / "facade", src, size);
    // Comes before the error check so that a failed run leaves no data behind either.
    RemoveAndSync(*dir / "facade");
    if (!secs.ok()) return secs.error();
    Detail(fmt::format("facade plain transfer: {:.2f} s, {:.0f} MB/s", *secs, MBps(size, *secs)));
    facade_plain = *secs;
    return *secs;
  };

  if (opt.run_hashing) {
    auto sha1sum = TimeSha1sum(src);
    if (!sha1sum.ok()) return Fail("sha1sum", sha1sum.error());
    auto ours = TimePlainHashing(src, size);
    if (!ours.ok()) return Fail("plain hashing", ours.error());
    const int cpus = utils::UsableCpus();
    // sha1sum works on one thread, so the ratio can grow with the CPUs: 3.0 is asked for from 8
    // CPUs on, and near parity below that.
    const double target = cpus >= 8 ? 3.0 : 0.9;
    // Both values are seconds, so the baseline goes on top and higher is better: sha1sum at 2 s
    // and ours at 0.5 s give 4.0.
    double ratio = *sha1sum / ours->seconds;
    Ratio("plain hashing, ours / sha1sum", ratio,
          fmt::format("ours {:.0f} MB/s on {} hashers, sha1sum {:.0f} MB/s on 1 thread; {} CPUs, load average {}; "
                      "target >= {:.1f}: {}",
                      MBps(size, ours->seconds), std::min(ours->hashers, cpus), MBps(size, *sha1sum), cpus,
                      LoadAverage(), target, Verdict(ratio, target)));

    // The folder: 200 folders of 100 files of 1-8 KB, and one large file.
    const std::string folder = *dir / "src/many";
    // 200 << 20 is 209,715,200 bytes (200 MiB). A smaller --size-mib lowers it: 50 gives a 50 MiB
    // file.
    const int64_t large = std::min<int64_t>(size, int64_t{200} << 20);
    Detail("writing a folder of 20,000 small files and one large file...");
    auto folder_size = WriteManyFilesFolder(folder, 200, 100, large);
    if (!folder_size.ok()) return Fail("folder of many files", folder_size.error());
    auto lt_secs = TimeCreateTorrent(folder);
    if (!lt_secs.ok()) return Fail("libtorrent's torrent creation", lt_secs.error());
    auto ours_folder = TimePlainHashing(folder, *folder_size);
    if (!ours_folder.ok()) return Fail("plain folder hashing", ours_folder.error());
    // libtorrent at 2 s and ours at 3 s give 0.667, right at the target of 1 / 1.5.
    double fratio = *lt_secs / ours_folder->seconds;
    Ratio("plain folder hashing, ours / libtorrent create_torrent", fratio,
          fmt::format("ours {:.2f} s, libtorrent {:.2f} s for 20,001 files, {:.0f} MB; load average {}; "
                      "target >= 0.67 (<= 1.5x the time): {}",
                      ours_folder->seconds, *lt_secs, *folder_size / 1e6, LoadAverage(), Verdict(fratio, 1 / 1.5)));
    RemoveAndSync(folder);
  }

  if (opt.run_engine) {
    Detail("plain transfer with libtorrent used directly...");
    auto direct = TimeDirectTransfer(*dir / "direct", src, size);
    RemoveAndSync(*dir / "direct");
    if (!direct.ok()) return Fail("direct transfer", direct.error());
    Detail(fmt::format("direct transfer: {:.2f} s, {:.0f} MB/s", *direct, MBps(size, *direct)));
    auto facade = plain_transfer();
    if (!facade.ok()) return Fail("facade transfer", facade.error());
    // Direct at 4 s and facade at 5 s give 0.8, which is below the 0.9 target.
    double ratio = *direct / *facade;
    Ratio("plain transfer, facade / libtorrent direct", ratio,
          fmt::format("facade {:.0f} MB/s, direct {:.0f} MB/s; target >= 0.90: {}", MBps(size, *facade),
                      MBps(size, *direct), Verdict(ratio, 0.9)));
  }

  if (opt.run_e2ee) {
    const int64_t piece = e2ee::SeedPieceLengthForSize(size);
    // Rounds up to whole pieces, each holding piece - kOverhead bytes of the file. If that were
    // 100 bytes, a size of 250 would give (250 + 99) / 100 = 3.
    const int64_t chunks = (size + piece - e2ee::kOverhead - 1) / (piece - e2ee::kOverhead);
    // No more threads than chunks can be busy, so 8 workers on 3 chunks count as 3; otherwise idle
    // threads would pull the per-worker ratio down.
    const int workers = static_cast<int>(std::min<int64_t>(SeedBuildWorkers(opt.workers), chunks));
    auto single = TimeSinglePass(src, piece);
    if (!single.ok()) return Fail("single-pass AES-256-GCM + SHA-1", single.error());
    // Sealing and hashing follow each other, so the combined rate comes from the summed times:
    // 1000 MB at 1 s each makes 500 MB/s.
    const double single_secs = single->gcm_seconds + single->sha1_seconds;
    Detail(fmt::format("single pass on 1 thread: AES-256-GCM {:.0f} MB/s, SHA-1 {:.0f} MB/s, both {:.0f} MB/s",
                       MBps(single->plain_bytes, single->gcm_seconds), MBps(single->plain_bytes, single->sha1_seconds),
                       MBps(single->plain_bytes, single_secs)));
    // This result goes to the detail line and does not enter the ratio.
    auto parallel = TimeParallelPass(piece, workers, single->plain_bytes);
    if (!parallel.ok()) return Fail("parallel AES-256-GCM + SHA-1", parallel.error());
    Detail(fmt::format("the same in memory on {} threads at once: {:.0f} MB/s (load average {})", workers,
                       MBps(single->plain_bytes, *parallel), LoadAverage()));
    Detail(fmt::format("encrypted seed building with {} workers, {} KiB pieces...", workers, piece / 1024));
    // Gets the option itself, not the capped count, so that 0 still leaves the choice to the
    // builder.
    auto built = TimeSeedBuild(src, piece, opt.workers);
    if (!built.ok()) return Fail("seed building", built.error());
    // Seed building rate against the single-pass rate times the workers.
    double ratio = (MBps(size, built->seconds) / MBps(single->plain_bytes, single_secs)) / workers;
    Ratio("encrypted seed building, build / (single-pass AES-GCM+SHA-1 x workers)", ratio,
          fmt::format("build {:.0f} MB/s on {} workers, single pass {:.0f} MB/s; target >= 0.50: {}",
                      MBps(size, built->seconds), workers, MBps(single->plain_bytes, single_secs),
                      Verdict(ratio, 0.5)));

    Detail("encrypted transfer through the engine facade...");
    // Uses the torrent built above, so the time spent building it stays out of the transfer time.
    auto enc = TimeFacadeEncryptedTransfer(*dir / "encrypted", src, size, built->torrent);
    RemoveAndSync(*dir / "encrypted");
    if (!enc.ok()) return Fail("encrypted transfer", enc.error());
    Detail(fmt::format("encrypted transfer: {:.2f} s, {:.0f} MB/s", *enc, MBps(size, *enc)));
    auto plain = plain_transfer();
    if (!plain.ok()) return Fail("facade transfer", plain.error());
    // Plain at 8 s and encrypted at 10 s give 0.8, which meets the target.
    double tratio = *plain / *enc;
    Ratio("encrypted transfer, encrypted / plain", tratio,
          fmt::format("encrypted {:.0f} MB/s, plain {:.0f} MB/s; target >= 0.80: {}", MBps(size, *enc),
                      MBps(size, *plain), Verdict(tratio, 0.8)));
  }
  return 0;
}
