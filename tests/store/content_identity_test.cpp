// Expected digests were computed outside this code, e.g.
//   { printf 'qob-candidate-v1'; printf '\0\0\0\0\0\0\0\003abc'; printf '\0\0\0\0\0\0\0\0'; } | sha256sum
#include "store/content_identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qob::store {
namespace {

// One CV and supplemental text pair, with the expected digest in its v1-prefixed form.
struct ContentCase {
  std::string cv;
  std::string supplemental;
  std::string hash;
};

// "abc", "ab"+"c" and "a"+"bc" join to the same bytes yet expect different digests. The hash must
// therefore encode where one text ends, not just hash the concatenation.
TEST(ContentHash, MatchesIndependentlyComputedDigests) {
  const ContentCase cases[] = {
      {"", "", "v1:4a0cf8a7403704ab9ed39a5a654a4bb8bc55acde52e9f66dd5025ca63846bdab"},
      {"abc", "", "v1:e0ac54b0ce6e40dfa08c3e206c9e3ac16be8e4631a2cab7351937bc5de8eb363"},
      {"", "abc", "v1:c3d444cc0b8af6c58e06409a3afe42beedc8aee915c3b16e086e5b858ffdd6ee"},
      {"ab", "c", "v1:6028e3869f016d71b5cd1a9dbaa2fd0c65a13d26d6ef3069f9af83c66d70f8e1"},
      {"a", "bc", "v1:a32d42dd9e1193d5cd999e6812ea789fb598e06cad5795f27776677065d2f31e"},
      // 300 bytes: the length field needs two non-zero bytes (01 2c).
      {std::string(300, 'x'), "s", "v1:b72b3fc0ead8b94b2313b8f0d9d3217a865d45b8f77610b42f5a750546d22b62"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_content_hash(c.cv, c.supplemental), c.hash) << "cv size " << c.cv.size() << ", supplemental \""
                                                                  << c.supplemental << "\"";
  }
}

// Takes a single text. "abc" and "abc\n" expect different digests, so the text is hashed as given,
// with no trimming.
TEST(JdHash, MatchesIndependentlyComputedDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "v1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc\n", "v1:edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb"},
      {"Z\xC3\xBCrich \xE8\x81\xB7\xE7\xBC\xBA", "v1:6df257b027da0abd83ccd59b49f86873d5b38979fc5b890235fba4404f745934"},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(compute_jd_hash(text), hash) << text;
}

// The two kinds must never collide on the same input, even the empty one.
TEST(ContentHash, SameTextGivesDifferentJdAndContentHashes) {
  EXPECT_NE(compute_jd_hash("abc"), compute_content_hash("abc", ""));
  EXPECT_NE(compute_jd_hash(""), compute_content_hash("", ""));
}

// The std::string keeps all three bytes, so a hash that stopped at the NUL would equal the hash of
// "a".
TEST(ContentHash, EmbeddedNulBytesAreHashedNotCut) {
  std::string with_nul("a\0b", 3);
  EXPECT_NE(compute_jd_hash(with_nul), compute_jd_hash("a"));
  EXPECT_NE(compute_content_hash(with_nul, ""), compute_content_hash("a", ""));
}

}  // namespace
}  // namespace qob::store
