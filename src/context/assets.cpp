/*
 * Serves embedded assets that are stored Brotli-compressed. get finds an entry by linear search on
 * its path and decompresses it into a buffer of the recorded served size. mime_type_for maps a
 * path's extension to a content type.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace velmora::context {

std::optional<std::string> AssetTable::get(std::string_view path) const {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const AssetEntry& e) { return e.path == path; });
  if (it == entries_.end()) return std::nullopt;
  std::string out(it->served_size, '\0');
  size_t out_size = out.size();
  auto result = BrotliDecoderDecompress(it->stored.size(), it->stored.data(), &out_size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // A decoder failure, or an output whose length differs from the recorded size, gives none, so
  // get never returns a partly decoded asset.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->served_size) return std::nullopt;
  return out;
}

// The path is ignored, and every page gets the same single script hash.
std::span<const std::string_view> AssetTable::script_hashes(std::string_view) const {
  return {&script_hash_, 1};
}

std::string_view mime_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js") || path.ends_with(".mjs")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace velmora::context
