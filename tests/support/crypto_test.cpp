// Tests of the crypto helpers: hex, base64, hashes, PBKDF2, AES-GCM, Ed25519.
#include "support/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace support::crypto {
namespace {

// Checks the crypto helpers in three ways: against fixed published results, against an independent
// reference such as printf-style formatting or OpenSSL's own PBKDF2, and with malformed input that
// must be refused. Most helpers return a result that has to be tested with `ok()` before it is
// read, while PBKDF2 throws on a bad iteration count. Binary values are written as hex in the
// tables, and `from_hex` turns them into bytes, recording a failure and returning empty bytes when
// the text is malformed. The AES-GCM tests cover both the one-call functions and the streaming
// encryptor, which needs a start, then updates, then a finish.
Bytes from_hex(std::string_view hex) {
  auto r = hex_decode(hex);
  EXPECT_TRUE(r.ok()) << hex;
  return r.ok() ? *r : Bytes{};
}

// Building from the iterator range keeps zero bytes, so the result can be compared with test
// strings that contain them.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(CryptoHex, EncodesLowerCaseAndDecodesEitherCase) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  // The zero byte is given with an explicit length, because a string built from the bare literal
  // would stop at it and be empty.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x01\xab\xff", "01abff"},
      {"abc", "616263"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(c.bytes), c.hex);
    EXPECT_EQ(as_text(from_hex(c.hex)), c.bytes);
  }
  EXPECT_EQ(as_text(from_hex("01ABfF")), "\x01\xab\xff");
}

// Long inputs go sixteen bytes at a time: every byte value, at every place of a step and in
// the tail after the last whole one, against printf's digits.
TEST(CryptoHex, EncodesEveryByteInLongInputsAsPrintfDoes) {
  std::string bytes;
  for (int round = 0; round < 3; ++round) {
    // As 7 is odd, `b * 7` modulo 256 takes each byte value exactly once per round: b = 37 gives
    // 259, which becomes 3. Adding `round` changes the value found at each position from one round
    // to the next.
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b * 7 + round) & 0xff);
  }
  // The sizes lie just below, at and just above one and two steps of sixteen. The largest, 767,
  // uses all of the 768 bytes that remain after the first.
  for (const std::size_t size : {15, 16, 17, 31, 32, 33, 255, 767}) {
    // Starting one byte in keeps the input from beginning at the start of the string's buffer.
    const std::string_view part(bytes.data() + 1, size);
    std::string want;
    // Without the cast, a byte above 0x7f would be formatted as a negative number where `char` is
    // signed.
    for (const char c : part) want += fmt::format("{:02x}", static_cast<unsigned char>(c));
    EXPECT_EQ(hex_encode(part), want) << size;
  }
}

TEST(CryptoHex, RefusesOddLengthAndNonHexDigits) {
  // "0" and "abc" fail for their odd length. The others have an even length, so they are refused
  // only for a character that is not a hex digit.
  for (std::string_view bad : {"0", "abc", "0g", "zz", "12 4", "-1"}) {
    EXPECT_FALSE(hex_decode(bad).ok()) << bad;
  }
}

TEST(CryptoBase64, MatchesStandardVectorsBothWays) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  // Lengths 0 to 6 go through each kind of ending: no padding, two signs and one sign. The last
  // row produces `+` and `/`, the two characters in which the standard and URL-safe alphabets
  // differ.
  const std::vector<Case> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00\x3e", 4), "+/8APg=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded << ": " << back.error().message();
    EXPECT_EQ(*back, c.plain);
  }
}

TEST(CryptoBase64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 255 bytes are 85 whole groups of three and need no padding, while 256 leave one byte over and
  // end in two signs.
  for (std::size_t len : {0u, 1u, 2u, 3u, 255u, 256u}) {
    auto back = base64_decode(base64_encode(all.substr(0, len)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all.substr(0, len));
  }
}

TEST(CryptoBase64, RefusesMalformedText) {
  // The trailing-bit cases matter because one value must have only one encoding. "f" is "Zg==",
  // where `g` is 100000 and its last four bits are unused; `h` is 100001, so "Zh==" would decode
  // to the same byte if those bits were ignored.
  for (std::string_view bad : {
           "Zg=",        // length not a multiple of 4
           "Zg==Zg==",   // padding before the end
           "Z===",       // too much padding
           "Zh==",       // trailing bits set
           "Zm9=",       // trailing bits set
           "Zm9v\n",     // white space
           "Zm-v",       // URL-safe alphabet
           "=Zm9",       // padding first
       }) {
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
  }
}

TEST(CryptoHash, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw and the hex form must describe the same digest.
  EXPECT_EQ(hex_encode(sha256("abc")), sha256_hex("abc"));
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CryptoPbkdf2, MatchesPublishedVectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::size_t len;
    std::string hex;
  };
  // One iteration tests the first HMAC alone, and two add the XOR of successive results. The
  // 64-byte output needs two digests of 32 bytes, so it also tests the block index.
  const std::vector<Case> cases = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(pbkdf2_sha256(c.password, c.salt, c.iterations, c.len)), c.hex)
        << c.password << "/" << c.iterations;
  }
}

// OpenSSL's own PBKDF2 is the reference at every length where padding or the key's hashing
// changes: keys over one block, salts that fill or spill a block, outputs that are not whole
// digests.
TEST(CryptoPbkdf2, MatchesOpenSslAcrossBlockBoundaries) {
  // SHA-256 works on blocks of 64 bytes, and HMAC hashes a longer key before using it. A key of 64
  // bytes is used as it stands, and 65 is the first length that is hashed.
  const std::string long_key(65, 'k');
  for (const std::string& password : {std::string(), std::string("p"), std::string(64, 'k'), long_key,
                                     std::string(200, 'x')}) {
    // PBKDF2 appends a four-byte index to the salt, and SHA-256 padding takes at least nine bytes.
    // A salt of 51 gives 51 + 4 + 9 = 64 and just fills a block; 52 spills into another.
    for (const std::size_t salt_len : {0, 12, 51, 52, 55, 56, 64, 119}) {
      const std::string salt(salt_len, 's');
      for (const int iterations : {1, 2, 3, 1000}) {
        // An output of 33 bytes takes a single byte from a second digest, and 100 takes four bytes
        // from a fourth.
        for (const std::size_t len : {1, 31, 32, 33, 64, 100}) {
          std::vector<unsigned char> expected(len);
          ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                      reinterpret_cast<const unsigned char*>(salt.data()),
                                      static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                      static_cast<int>(len), expected.data()),
                    1);
          const Bytes got = pbkdf2_sha256(password, salt, iterations, len);
          // The loops make 960 combinations, so the test stops at the first mismatch and does not
          // report each one.
          ASSERT_EQ(Bytes(expected.begin(), expected.end()), got)
              << password.size() << "/" << salt_len << "/" << iterations << "/" << len;
        }
      }
    }
  }
}

// Keys stored by earlier runs were derived by a hand-made PBKDF2 on SHA-256's block function;
// these are its outputs, for inputs shaped like a repository's and the settings store's key
// and at block edges, so the library's derivation must give the same keys.
TEST(CryptoPbkdf2, GivesTheKeysTheFormerDerivationGave) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::size_t len;
    std::string hex;
  };
  // Treat these outputs as fixed. Regenerating them from the present function would make the test
  // agree with any change, and stored data would then no longer open with the derived keys.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef01234567-github.com:team/app", "tusk-plum-ironclad-bolts-r4", 600000, 32,
       "b7aeda4534e0415c6efbfd589945c70ae62dc8c2d48f541d603da5346a4e3f37"},
      {"alice:build-host", "qemb-vault-sealing-salt-r7", 100000, 32,
       "55ef2caed19f5ac4e48f6891c584af71e0f97f4e2a65845b44239a26a97c02aa"},
      {std::string(100, 'x'), std::string(55, 's'), 1000, 33,
       "479e8853a0d38f843a5514046b50a71848df3185ebafb3dc1b0a9b998435b57b20"},
      {"", std::string(64, 's'), 3, 64,
       "b8b322a700500fe70fa070d1dd362c2229be25f8fe2c57838c8951c1cc65b3d7"
       "3becb154ffb8a3902cb4e58cdce5e50eb26fe88092b1399a0fa90130f43950bc"},
      {"caf\xC3\xA9", std::string(119, 's'), 2, 100,
       "701c713a2f140fceb7b0ac58e0f2237cb05f64cc9a31240ba9b4d838ba52df65b25abf6a029486d5b6698f04c84815b0"
       "7f39e07db746aa8c33b3c5422b1bbb78e20cea9872ba0615ed658e496278f17f6791339dee6ee72b75d0127c4b7ae52e"
       "96489f3f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(pbkdf2_sha256(c.password, c.salt, c.iterations, c.len)), c.hex)
        << c.password.size() << "/" << c.salt.size() << "/" << c.iterations << "/" << c.len;
  }
}

// Before, a failed derivation left the output zeroed and returned it as a key.
TEST(CryptoPbkdf2, RefusesWhatItCannotDerive) {
  // An iteration count below one is an error, but a requested length of zero is valid and gives an
  // empty key.
  EXPECT_THROW(pbkdf2_sha256("password", "salt", 0, 32), std::invalid_argument);
  EXPECT_THROW(pbkdf2_sha256("password", "salt", -5, 32), std::invalid_argument);
  EXPECT_TRUE(pbkdf2_sha256("password", "salt", 1, 0).empty());
}

TEST(CryptoRandom, GivesRequestedLengthAndFreshBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// Published AES-256-GCM vectors: zero key, zero 96-bit nonce.
TEST(CryptoAesGcm, MatchesPublishedVectors) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  auto empty = aes256gcm_encrypt(key, nonce, "");
  ASSERT_TRUE(empty.ok());
  // The result is the ciphertext followed by a 16-byte tag. An empty text has no ciphertext, so
  // these 32 hex digits are the tag alone.
  EXPECT_EQ(hex_encode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");

  auto block = aes256gcm_encrypt(key, nonce, std::string(16, '\0'));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(hex_encode(*block),
            "cea7403d4d606b6e074ec5d3baf39d18"
            "d0d1c8a799996bf0265b98b5d48ab919");

  auto opened = aes256gcm_decrypt(key, nonce, *block);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, std::string(16, '\0'));
  auto opened_empty = aes256gcm_decrypt(key, nonce, *empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_EQ(*opened_empty, "");
}

TEST(CryptoAesGcm, RefusesAnythingThatDoesNotAuthenticate) {
  const Bytes key = random_bytes(32);
  const Bytes nonce = random_bytes(12);
  auto sealed = aes256gcm_encrypt(key, nonce, "the quick brown fox");
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 19u + 16u);

  // Takes the bytes by value, so the sealed text shared by the other cases stays unchanged.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  Bytes other_key = key;
  other_key[0] ^= 0x80;
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 0x01;
  struct Case {
    const char* name;
    Bytes key, nonce, sealed;
  };
  // Since the tag comes last, index 0 lies in the ciphertext and the final index in the tag. The
  // 15-byte case can't even hold a tag, so the length has to be checked before the two parts are
  // split.
  const std::vector<Case> cases = {
      {"ciphertext bit", key, nonce, flip(*sealed, 0)},
      {"tag bit", key, nonce, flip(*sealed, sealed->size() - 1)},
      {"wrong key", other_key, nonce, *sealed},
      {"wrong nonce", key, other_nonce, *sealed},
      {"truncated tag", key, nonce, Bytes(sealed->begin(), sealed->end() - 1)},
      {"shorter than a tag", key, nonce, Bytes(sealed->begin(), sealed->begin() + 15)},
      {"empty", key, nonce, Bytes{}},
      {"short key", Bytes(16, 1), nonce, *sealed},
  };
  for (const auto& c : cases) {
    auto r = aes256gcm_decrypt(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(r.ok()) << c.name;
    // The message is the same for each cause, a short key included, so a caller can't learn from
    // it which check failed.
    EXPECT_EQ(r.error().message(), "Error") << c.name;
  }
  EXPECT_FALSE(aes256gcm_encrypt(Bytes(31, 0), nonce, "x").ok());
}

// A text encrypted from a later byte on gives the same ciphertext as the whole text's from
// there, for any nonce; there is no tag after such a start.
TEST(CryptoAesGcm, EncryptsATextFromAnOffsetAsTheWholeTextWould) {
  const Bytes key = random_bytes(32);
  std::string text(70000, '\0');
  // The pattern repeats every 256 bytes, so the text at offsets 4096 and 65536 looks just like its
  // beginning. The ciphertexts can match only if the key stream starts at the right block.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + 7);
  for (const Bytes& nonce : {random_bytes(12), Bytes(12, 0xff)}) {
    auto whole = aes256gcm_encrypt(key, nonce, text);
    ASSERT_TRUE(whole.ok());
    for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, std::size_t{4096}, std::size_t{65536}}) {
      Aes256GcmEncryptor cipher;
      ASSERT_TRUE(cipher.start_at(key, nonce, offset).ok()) << offset;
      std::vector<std::uint8_t> out(text.size() - offset);
      ASSERT_TRUE(cipher.update(std::string_view(text).substr(offset), out.data()).ok());
      // `whole` is 16 bytes longer because of its tag. The comparison runs over the length of
      // `out`, which leaves the tag aside.
      EXPECT_TRUE(std::equal(out.begin(), out.end(), whole->begin() + static_cast<std::ptrdiff_t>(offset)))
          << "offset " << offset;
      // This holds for offset 0 too: it is the use of `start_at`, not the offset, that rules out a
      // tag.
      EXPECT_FALSE(cipher.finish().ok()) << offset;
    }
  }

  Aes256GcmEncryptor cipher;
  // An offset must be a multiple of the 16-byte block, because the counter moves on by whole
  // blocks.
  EXPECT_FALSE(cipher.start_at(key, random_bytes(12), 8).ok()) << "offset within a block";
  EXPECT_FALSE(cipher.start_at(key, random_bytes(16), 0).ok()) << "nonce of another length";
  EXPECT_FALSE(cipher.start_at(Bytes(16, 1), random_bytes(12), 0).ok()) << "short key";
  // GCM allows just under 2^36 bytes under one nonce, and 2^40 lies far beyond that.
  EXPECT_FALSE(cipher.start_at(key, random_bytes(12), std::uint64_t{1} << 40).ok()) << "past the longest text";
  // A plain start after a later one gives a tag again.
  ASSERT_TRUE(cipher.start(key, random_bytes(12)).ok());
  std::uint8_t out[3];
  ASSERT_TRUE(cipher.update("abc", out).ok());
  EXPECT_TRUE(cipher.finish().ok());
}

// Published Ed25519 vector (empty message).
TEST(CryptoEd25519, VerifiesOnlyTheSignedMessageWithTheRightKey) {
  // A public key has 32 bytes and a signature 64. Each refusal below changes a single input of the
  // valid triple, so the failure can be traced to it, and wrong lengths give false like any other
  // mismatch.
  const Bytes pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(pub, "", sig));

  Bytes bad_sig = sig;
  bad_sig[5] ^= 0x01;
  Bytes bad_pub = pub;
  bad_pub[0] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(pub, "x", sig));
  EXPECT_FALSE(ed25519_verify(pub, "", bad_sig));
  EXPECT_FALSE(ed25519_verify(bad_pub, "", sig));
  EXPECT_FALSE(ed25519_verify(Bytes(pub.begin(), pub.end() - 1), "", sig));
  EXPECT_FALSE(ed25519_verify(pub, "", Bytes(sig.begin(), sig.end() - 1)));
}

}  // namespace
}  // namespace support::crypto
