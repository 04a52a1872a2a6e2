#pragma once
// The phases of a share's preparation and the progress reporter that hands
// each of them to a list of callbacks (the share's own note first, then the
// callers': the command line's progress bar, the local API's
// prepare-progress registry).
//
// Owned by share creation; a reporter is a plain value, safe to copy and to
// call from any thread (its callbacks must be too: the seed builder reports
// from its own task).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "messages/local_api.h"

namespace brindlemo::client {

class prepareProgressRegistry;

inline constexpr const char* kPhasePreparing = "Preparing share";
inline constexpr const char* kPhaseScanning = "Scanning files";
inline constexpr const char* kPhaseEncrypting = "Encrypting";
inline constexpr const char* kPhaseHashing = "Hashing";
inline constexpr const char* kPhaseRegistering = "Registering share";
inline constexpr const char* kPhaseDone = "Done";

// Receives one progress record of a share's preparation.
using ProgressFunc = std::function<void(const messages::PrepareProgress&)>;

// A function of (phase, done, total) that hands one PrepareProgress to each
// non-empty callback, in list order.
using PrepareReporter = std::function<void(const std::string& phase, int64_t done, int64_t total)>;

PrepareReporter NewPrepareReporter(std::vector<ProgressFunc> callbacks);

// A callback that records each phase in the registry under `progressId`.
ProgressFunc RegistryProgressFunc(prepareProgressRegistry& registry, std::string progressId);

// A callback over a (phase, done, total) function, such as the command
// line's progress bar.
ProgressFunc ProgressFuncOf(std::function<void(const std::string&, int64_t, int64_t)> f);

}  // namespace brindlemo::client
