#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::context {

// One embedded file: its path on the local origin, the brotli stream and the size it serves.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> stored;
  std::size_t served_size;
};

// The web interface's files, stored compressed in the program and decompressed per request.
class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::string_view global_script_hash)
      : entries_(entries), script_hash_(global_script_hash) {}

  // The uncompressed bytes of a path, or nothing when the path is not a key.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }
  // Every page gets the one global hash: "'sha256-" + Base64(SHA-256(script)) + "'".
  std::span<const std::string_view> script_hashes(std::string_view page_path) const;
  void setup() const {}

 private:
  std::span<const AssetEntry> entries_;
  std::string_view script_hash_;
};

// Content type by the file's extension, for serving.
std::string_view mime_type_for(std::string_view path);

// The page built into the program (generated at build time).
AssetTable embedded_assets();

}  // namespace velmora::context
