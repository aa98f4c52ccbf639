// The window's decisions about its page, without a display.

#include "host/page_policy.h"

#include <gtest/gtest.h>

namespace velmora::host {
namespace {

// Navigate is allowed only to the program's own origin with a path, so the bare origin is refused;
// NewWindow is refused even for the own page. Allowed cases have no debug line.
TEST(PagePolicy, OnlyOwnDocumentsAndNoNewWindows) {
  const struct {
    NavigationKind kind;
    std::string_view uri;
    bool allow;
    std::optional<std::string> line;
  } cases[] = {
      {NavigationKind::Navigate, "velmora://localhost/index.html", true, std::nullopt},
      {NavigationKind::Navigate, "velmora://localhost/", true, std::nullopt},
      {NavigationKind::Navigate, "velmora://localhost", false, "refused navigation to velmora://localhost"},
      {NavigationKind::Navigate, "velmora://other/index.html", false,
       "refused navigation to velmora://other/index.html"},
      {NavigationKind::Navigate, "https://example.com/", false, "refused navigation to https://example.com/"},
      {NavigationKind::Navigate, "", false, "refused navigation to "},
      {NavigationKind::NewWindow, "velmora://localhost/index.html", false,
       "refused new window for velmora://localhost/index.html"},
      {NavigationKind::NewWindow, "https://example.com/", false,
       "refused new window for https://example.com/"},
  };
  for (const auto& c : cases) {
    const auto decision = decide_navigation(c.kind, c.uri);
    EXPECT_EQ(decision.allow, c.allow) << c.uri;
    // A refusal's debug line is the refusal text followed by the address as given, even when
    // empty.
    EXPECT_EQ(decision.debug_line, c.line) << c.uri;
  }
}

// Only audio-only user media from the own page is granted; adding video or display capture, or
// asking for neither, refuses.
TEST(PagePolicy, TheMicrophoneAloneForTheOwnPage) {
  constexpr std::string_view kOwn = "velmora://localhost/index.html";
  const struct {
    PermissionRequest request;
    bool allow;
  } cases[] = {
      {{.user_media = true, .audio = true, .page_uri = kOwn}, true},
      {{.user_media = true, .audio = true, .page_uri = "https://example.com/"}, false},
      {{.user_media = true, .audio = true, .video = true, .page_uri = kOwn}, false},
      {{.user_media = true, .video = true, .page_uri = kOwn}, false},
      {{.user_media = true, .audio = true, .display = true, .page_uri = kOwn}, false},
      {{.user_media = true, .page_uri = kOwn}, false},
      {{.page_uri = kOwn}, false},  // geolocation, notifications and the like
  };
  for (const auto& c : cases) EXPECT_EQ(allow_permission(c.request), c.allow) << c.request.page_uri;
}

TEST(PagePolicy, TheOwnSchemeServesTheEmbeddedFiles) {
  const context::AssetTable assets = context::embedded_assets();
  const auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  const std::optional<std::string> policy = "default-src 'none'";
  // The empty path and "/" both serve index.html; the path argument, not the address, picks the
  // file.
  for (std::string_view path : {"", "/", "/index.html"}) {
    auto answer = serve_asset(assets, "velmora://localhost/x", path, policy);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->reason, "OK");
    EXPECT_EQ(answer->content_type, "text/html");
    EXPECT_EQ(answer->body, *index);
    // The content policy is passed through as given, and none gives none.
    EXPECT_EQ(answer->content_policy, policy);
  }
  EXPECT_EQ(serve_asset(assets, "velmora://localhost/", "/", std::nullopt)->content_policy, std::nullopt);
  auto missing = serve_asset(assets, "velmora://localhost/nothing.js", "/nothing.js", policy);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->content_type, "text/plain");
  EXPECT_EQ(missing->body, "");
  // An address of another host gets no answer at all, not a 404.
  EXPECT_FALSE(serve_asset(assets, "velmora://elsewhere/index.html", "/index.html", policy));
}

}  // namespace
}  // namespace velmora::host
