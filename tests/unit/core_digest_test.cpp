/*
 * Checks SHA-256 and HMAC-SHA256 computed piece by piece, and the hex and comparison helpers. The
 * table's hmac flag picks the constructor, and each case is hashed again for several chunk sizes.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrove;

namespace {

// Published vectors: FIPS 180-2 for SHA-256, RFC 4231 for HMAC-SHA256.
struct DigestCase {
  std::string key;  // "" with hmac=false: plain SHA-256
  bool hmac;
  std::string data;
  std::string hex;
};

// HMAC pads a key shorter than the 64-byte block and hashes a longer one first; the keys of 4, 20
// and 131 bytes cover both ways.
const std::vector<DigestCase> kDigestCases = {
    {"", false, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", false, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Jefe", true, "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\x0b'), true, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {std::string(131, '\xaa'), true, "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

}  // namespace

TEST(Sha256Stream, MatchesPublishedVectorsWhateverTheChunking) {
  for (const auto& c : kDigestCases) {
    // Sizes 1 and 3 leave blocks partly filled between updates, and 1000 exceeds every text here.
    // Empty data gets no update at all.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1000}}) {
      Sha256Stream s = c.hmac ? Sha256Stream(c.key) : Sha256Stream();
      for (std::size_t i = 0; i < c.data.size(); i += chunk) s.update(std::string_view(c.data).substr(i, chunk));
      EXPECT_EQ(s.finishHex(), c.hex) << c.data << " chunk " << chunk;
      EXPECT_EQ(toHex(s.finish()), c.hex) << "finish twice gives the same digest";
    }
  }
}

TEST(Sha256Stream, HexAndConstantTimeCompare) {
  bool ok = false;
  // The length is given because the first byte is zero and would end a C string.
  EXPECT_EQ(fromHex("00ffA0", ok), std::string("\x00\xff\xa0", 3));
  EXPECT_TRUE(ok);
  // ok is still true from the call above, so the first pass also shows that a failure clears it.
  for (const char* bad : {"0", "zz", "0g", "abc"}) {
    EXPECT_EQ(fromHex(bad, ok), "");
    EXPECT_FALSE(ok) << bad;
  }
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}
