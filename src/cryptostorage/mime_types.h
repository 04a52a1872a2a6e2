#pragma once
// The MIME type of a file name for the folder manifest, from one built-in
// table of common extensions (matched without regard to letter case); text
// types carry "; charset=utf-8". Unknown or missing extensions give
// "application/octet-stream". Safe from any thread.

#include <string>
#include <string_view>

namespace brindlemo::cryptostorage {

// The extension is the last "." of the final path element and what follows.
std::string MimeTypeForName(std::string_view name);

}  // namespace brindlemo::cryptostorage
