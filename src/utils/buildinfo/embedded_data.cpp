#include "utils/buildinfo/embedded_data.h"

namespace brindlemo::utils::buildinfo {

namespace {

// A copy of data/default.json (a test keeps the two equal).
constexpr std::string_view kDefaultJson = R"brjson({
  "generated": false
}
)brjson";

#if __has_include("brindlemo_build_info.inc")
// Written by gen_build_info.sh into the build's generated folder, which the
// build puts on the include path: one raw string literal holding
// build_info.json.
constexpr std::string_view kBuildInfoJson =
#include "brindlemo_build_info.inc"
    ;
#define BRINDLEMO_HAVE_BUILD_INFO 1
#endif

}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  if (name == "default.json") return kDefaultJson;
#ifdef BRINDLEMO_HAVE_BUILD_INFO
  if (name == "build_info.json") return kBuildInfoJson;
#endif
  return std::nullopt;
}

}  // namespace brindlemo::utils::buildinfo
