#pragma once
// The files built into the executable for the version page, by their names
// under data/: "default.json" always, and "build_info.json" when the build
// generated one (see gen_build_info.sh).
// Constant data; safe from any thread.

#include <optional>
#include <string_view>

namespace brindlemo::utils::buildinfo {

// The file's bytes, or nullopt when the executable carries no such file.
std::optional<std::string_view> EmbeddedFile(std::string_view name);

}  // namespace brindlemo::utils::buildinfo
