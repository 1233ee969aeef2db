#include "shell/desktop/web_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/desktop/shell_context.hpp"

namespace qob::desktop {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes match the decoded asset exactly; a file that cannot be opened
// yields an empty string, so the comparison fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(EmbeddedPage, EveryFileOfTheBundleDecodesToItsSource) {
  const fs::path dist = QOB_WEB_DIST;
  std::set<std::string> bundled;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    // Turns dist/assets/x.js into "/assets/x.js", with forward slashes and a leading slash, the
    // same form as asset.path, so the two sets compare directly.
    if (entry.is_regular_file()) bundled.insert("/" + entry.path().lexically_relative(dist).generic_string());
  }
  std::set<std::string> embedded;
  std::map<std::string, int> kinds;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    embedded.insert(std::string(asset.path));
    auto decoded = decode_asset(asset);
    ASSERT_TRUE(decoded) << decoded.error();
    // Drops the leading slash first, since joining an absolute path with / would replace dist
    // instead of appending to it.
    std::string source = read_file(dist / std::string(asset.path.substr(1)));
    EXPECT_EQ(*decoded, source) << asset.path;
    std::string_view path = asset.path;
    // Any extension not listed maps to "?", which the count check after the loop requires to stay
    // at zero.
    std::string_view want = path.ends_with(".html")    ? "text/html"
                            : path.ends_with(".js")    ? "text/javascript"
                            : path.ends_with(".css")   ? "text/css"
                            : path.ends_with(".woff2") ? "font/woff2"
                                                       : "?";
    EXPECT_EQ(asset.mime, want) << asset.path;
    ++kinds[std::string(want)];
    // A font is compressed already; the text files must shrink.
    if (want != "font/woff2") {
      EXPECT_LT(asset.stored_size, asset.decoded_size) << asset.path;
    } else {
      // A font name must be a lowercase stem, a hyphen and an uppercase or digit hash, e.g.
      // "/assets/inter-latin-AB12.woff2".
      EXPECT_TRUE(std::regex_match(std::string(path), std::regex("/assets/[a-z0-9-]+-[A-Z0-9]+\\.woff2"))) << path;
    }
  }
  // Set equality catches both a built file left out and an embedded path with no built file.
  EXPECT_EQ(embedded, bundled);
  EXPECT_EQ(kinds["text/html"], 1);
  EXPECT_EQ(kinds["text/javascript"], 1);
  EXPECT_EQ(kinds["text/css"], 1);
  EXPECT_GE(kinds["font/woff2"], 1);
  EXPECT_EQ(kinds["?"], 0);
}

TEST(EmbeddedPage, DocumentRefersExactlyToTheEmbeddedScriptAndStyleSheet) {
  const EmbeddedAsset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  auto html = decode_asset(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html->find("<title>QOB Didaviz</title>"), std::string::npos);
  EXPECT_NE(html->find("content=\"width=device-width, initial-scale=1\""), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);

  std::regex script(R"re(<script type="module" src="([^"]+)")re");
  std::regex style(R"re(<link rel="stylesheet" href="([^"]+)")re");
  // Counts every src or href, so the size check below rejects any reference beyond the one script
  // and one sheet.
  std::regex any_reference(R"re((?:src|href)="([^"]+)")re");
  std::vector<std::string> scripts, styles, references;
  for (auto it = std::sregex_iterator(html->begin(), html->end(), script); it != std::sregex_iterator(); ++it)
    scripts.push_back((*it)[1]);
  for (auto it = std::sregex_iterator(html->begin(), html->end(), style); it != std::sregex_iterator(); ++it)
    styles.push_back((*it)[1]);
  for (auto it = std::sregex_iterator(html->begin(), html->end(), any_reference); it != std::sregex_iterator(); ++it)
    references.push_back((*it)[1]);
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(references.size(), 2u);
  EXPECT_TRUE(std::regex_match(scripts[0], std::regex("/assets/index-[A-Z0-9]+\\.js")));
  EXPECT_TRUE(std::regex_match(styles[0], std::regex("/assets/index-[A-Z0-9]+\\.css")));

  // The fonts are the style sheet's: every one it names, and no other, is embedded.
  std::set<std::string> referred{scripts[0], styles[0]};
  const EmbeddedAsset* sheet = find_asset(styles[0]);
  ASSERT_NE(sheet, nullptr);
  auto css = decode_asset(*sheet);
  ASSERT_TRUE(css);
  // Accepts url("./name.woff2") and url(./name.woff2), relative to the sheet, which itself lies in
  // /assets/.
  std::regex font(R"re(url\("?\./([^")]+\.woff2)"?\))re");
  for (auto it = std::sregex_iterator(css->begin(), css->end(), font); it != std::sregex_iterator(); ++it)
    referred.insert("/assets/" + std::string((*it)[1]));
  // More than the script and sheet means the sheet named at least one font.
  EXPECT_GT(referred.size(), 2u);
  std::set<std::string> others;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path != "/index.html") others.insert(std::string(asset.path));
  }
  // Every embedded file other than the page is the script, the sheet or a font the sheet names.
  EXPECT_EQ(referred, others);
}

TEST(EmbeddedPage, OnlyExactPathsUnderTheAppOriginAreServed) {
  const EmbeddedAsset* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string url;
    bool found;
  };
  // A query or fragment is ignored, but nothing is normalised: case, trailing or doubled slashes,
  // dot segments and percent-escapes all miss, as do another host, a longer host, another scheme
  // and the empty string.
  const Case cases[] = {
      {"qob://app/index.html", true},
      {"qob://app/index.html?x=1#top", true},
      {"qob://app/index.html#", true},
      {"qob://app/", false},
      {"qob://app", false},
      {"qob://app/Index.html", false},
      {"qob://app/index.html/", false},
      {"qob://app//index.html", false},
      {"qob://app/./index.html", false},
      {"qob://app/assets/../index.html", false},
      {"qob://app/%69ndex.html", false},
      {"qob://app/assets/", false},
      {"qob://app/etc/passwd", false},
      {"qob://app/../../etc/passwd", false},
      {"qob://other/index.html", false},
      {"qob://app.evil/index.html", false},
      {"https://app/index.html", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* asset = asset_for_url(c.url);
    EXPECT_EQ(asset != nullptr, c.found) << c.url;
    if (c.found) {
      EXPECT_EQ(asset, index) << c.url;
    }
  }
  for (const EmbeddedAsset& asset : embedded_assets()) {
    EXPECT_EQ(asset_for_url("qob://app" + std::string(asset.path)), &asset);
  }
}

TEST(EmbeddedPage, DamagedStreamIsReportedNotServed) {
  const EmbeddedAsset& original = embedded_assets().front();
  EmbeddedAsset truncated = original;
  // Halving stored_size cuts the compressed stream short.
  truncated.stored_size /= 2;
  EXPECT_FALSE(decode_asset(truncated));
  EmbeddedAsset longer_than_said = original;
  // A stream that yields one byte more than decoded_size declares must fail too.
  longer_than_said.decoded_size -= 1;
  EXPECT_FALSE(decode_asset(longer_than_said));
  std::vector<unsigned char> garbage(original.data, original.data + original.stored_size);
  // Flips the middle byte of a copy, leaving the embedded data untouched.
  garbage[garbage.size() / 2] ^= 0xFF;
  EmbeddedAsset flipped = original;
  flipped.data = garbage.data();
  auto decoded = decode_asset(flipped);
  // A flipped byte either breaks the stream or changes the content; never the same.
  if (decoded) {
    // The original decodes, as the first test requires of every asset.
    EXPECT_NE(*decoded, *decode_asset(original));
  }
}

TEST(ShellContext, WindowShowsTheEmbeddedIndex) {
  auto context = create_shell_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->start_url, "qob://app/index.html");
  EXPECT_EQ(context->config.window_label, "main");
  EXPECT_EQ(context->config.window_title, "QOB Didaviz");
  EXPECT_EQ(context->config.window_width, 1280);
  EXPECT_EQ(context->config.window_height, 900);

  // The same assets with only the page removed, so the failure at the end can come only from the
  // missing index.
  std::vector<EmbeddedAsset> without_index;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path != "/index.html") without_index.push_back(asset);
  }
  EXPECT_FALSE(create_shell_context(without_index));
}

}  // namespace
}  // namespace qob::desktop
