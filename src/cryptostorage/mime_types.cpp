/*
 * Derives a MIME type from a path alone, without opening the file. The folders are cut off, the
 * text from the last dot on is lowered to ASCII small letters, and the result is looked up in a
 * constant table.
 */
#include "cryptostorage/mime_types.h"

#include <algorithm>
#include <unordered_map>

namespace brindlemo::cryptostorage {
namespace {

// Built on the first call, which the language makes thread-safe for a local static, and only read
// afterwards, so no lock is needed. Keys have to be in small letters and start with the dot,
// because that is the form the lookup uses.
const std::unordered_map<std::string, std::string>& Table() {
  static const std::unordered_map<std::string, std::string> table = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".epub", "application/epub+zip"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".mpeg", "video/mpeg"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".rtf", "application/rtf"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return table;
}

}  // namespace

std::string MimeTypeForName(std::string_view name) {
  // Without this cut a dot in a folder name would pass for an extension: "v1.2/README" becomes
  // "README", which has none.
  std::string_view base = name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the last extension counts, so "a.tar.gz" is looked up as ".gz". A leading dot does count
  // here: a file named ".png" gives "image/png".
  std::string ext(base.substr(dot));
  // Lowering by hand keeps the result independent of the locale and leaves the bytes of non-ASCII
  // characters alone.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  auto it = Table().find(ext);
  return it == Table().end() ? "application/octet-stream" : it->second;
}

}  // namespace brindlemo::cryptostorage
