/*
 * Tests the table of web assets built into the program. Each entry must serve exactly the bytes of
 * the matching file in the web build directory, be stored smaller than it is served, and be found
 * only by its exact path. Further cases check that the page refers to its single script and style
 * sheet, that the page gets one script hash, and that each kind of path gets its content type.
 */
#include "context/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora::context {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the comparison is byte for byte.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, ServeTheWebBuildByteForByte) {
  const AssetTable table = embedded_assets();
  std::vector<std::string> dist_files;
  for (const auto& e : fs::recursive_directory_iterator(VELMORA_WEB_DIST))
    if (e.is_regular_file()) dist_files.push_back("/" + fs::relative(e.path(), VELMORA_WEB_DIST).string());
  std::sort(dist_files.begin(), dist_files.end());

  std::vector<std::string> keys;
  for (const auto& entry : table.entries()) {
    keys.emplace_back(entry.path);
    auto served = table.get(entry.path);
    ASSERT_TRUE(served) << entry.path;
    // Table paths begin with a slash, which is dropped here before joining with the build
    // directory.
    EXPECT_EQ(*served, read_file(fs::path(VELMORA_WEB_DIST) / std::string(entry.path.substr(1))));
    EXPECT_EQ(served->size(), entry.served_size);
    // Stored compressed: well under the served size.
    EXPECT_LT(entry.stored.size(), entry.served_size) << entry.path;
  }
  std::sort(keys.begin(), keys.end());
  // Both lists are sorted, so equality means the table holds every built file and nothing else.
  EXPECT_EQ(keys, dist_files);
}

TEST(EmbeddedAssets, ThePageNamesTheOneScriptAndStyleSheet) {
  const AssetTable table = embedded_assets();
  ASSERT_EQ(table.entries().size(), 3u);
  const std::string page = *table.get("/index.html");
  std::string script, style;
  for (const auto& e : table.entries()) {
    if (e.path.ends_with(".js")) script = e.path;
    if (e.path.ends_with(".css")) style = e.path;
  }
  // The hashed part of each file name may use only letters, digits, underscore and dash.
  EXPECT_TRUE(std::regex_match(script, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.js)"))) << script;
  EXPECT_TRUE(std::regex_match(style, std::regex(R"(/assets/index-[A-Za-z0-9_-]+\.css)"))) << style;
  EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"" + script + "\"></script>"),
            std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"" + style + "\">"), std::string::npos);
  EXPECT_NE(
      page.find("family=Inter:wght@400;500;600;700&family=JetBrains+Mono:wght@400;500;600&display=swap"),
      std::string::npos);
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<body class=\"bg-bg text-fg font-sans antialiased\">\n    <div id=\"root\"></div>"),
            std::string::npos);
}

TEST(EmbeddedAssets, UnknownPathsGetNothing) {
  const AssetTable table = embedded_assets();
  // Lookups match exactly: no name without the slash, no case folding, no directory entries and no
  // resolving of dot segments.
  for (const char* path :
       {"", "/", "index.html", "/INDEX.HTML", "/assets/", "/assets/missing.js", "/../index.html"})
    EXPECT_FALSE(table.get(path)) << path;
}

TEST(EmbeddedAssets, OneGlobalScriptHash) {
  const AssetTable table = embedded_assets();
  auto hashes = table.script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 8 characters for the quote and sha256- prefix, 44 of base64 for a 32-byte digest, and the
  // closing quote make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(hashes[0].starts_with("'sha256-")) << hashes[0];
  EXPECT_TRUE(hashes[0].ends_with("='")) << hashes[0];
  // Another page path gets the same hash, so the list does not depend on the page asked for.
  EXPECT_EQ(table.script_hashes("/other.html")[0], hashes[0]);
}

TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
}

}  // namespace
}  // namespace velmora::context
