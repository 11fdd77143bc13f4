#include "framework/crypto/QoEncrypt.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/crypto/CryptoTestSupport.h"

namespace velbor {
namespace {

using test::cryptoTestData;
using test::fromHex;
using test::qoEncryptReason;
using ::testing::StartsWith;

// Vectors below were made with the openssl 3 command line over the keys in data/:
//   test_key.pem         `openssl genrsa -traditional 2048`
//   test_key.pub.pem     `openssl pkey -in test_key.pem -pubout`
//   test_key.pkcs1pub.pem `openssl rsa -in test_key.pem -RSAPublicKey_out`
//   ec_key.pub.pem       `openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkey -pubout`

// `printf 'velbor-device-token' | openssl sha1 -binary | openssl sha1`, first 16 bytes.
const char* const kTokenKeyHex = "1bdc1c49bbed2126be4a487250477416";
// `printf '' | openssl sha1 -binary | openssl sha1`, first 16 bytes.
const char* const kEmptyTokenKeyHex = "be1bdec0aa74b4dcb079943e70528096";
// `printf 'hello discovery' | openssl enc -aes-128-cbc -K <kTokenKeyHex> -iv 00000000000000000000000000000000`
const char* const kHelloCipherHex = "2d91b278c9c66dd76289fee0e8623e03";

// `printf 'velbor message body' | openssl md5 -binary`
const char* const kBodyDigestHex = "30f2a815cb91d66dc61a12a09fd802ce";
// `openssl pkeyutl -sign -inkey test_key.pem -pkeyopt rsa_padding_mode:pkcs1` of that digest.
const char* const kBodySignatureHex =
    "106174afd1afb7bf133413e975aafad63af34a45046710ede42ad2cdd755a2b63e51f34c2b87d0369fddbffb0cc811983d3b9d2a9909"
    "cebd54108fb167ef536ecdfa61a3d9ea8a2b97044d317805050a677efe07b74787f22cb589ab43059720bf48026894a46dbf2d0678fa"
    "a594851f42aef2f498349fc10756b99e429fd7ad4c5eef7fa361a357cb043977295c21a99e2720ad39a83cbe058a51c497c80db86fae"
    "b3e67977f7412781fc65a7ad78f254d382adf83a696b540a864ff356b54bf18332c46ce759a5392103011cb934982a8019551abbb737"
    "e37ae3a2aa502abb36440dd28ca0e62f57c467a6873cbd853a9d790a4b727e0475fcebf4e90d46aa";
// `printf '0123456789abcdef' | openssl pkeyutl -encrypt -pubin -inkey test_key.pub.pem
//  -pkeyopt rsa_padding_mode:pkcs1`
const char* const kCliCipherHex =
    "3d7d2b4373db76e212934f08d7d789323673bdc7adfa3ee86b54424dee28a6be28a3a85bba987a0f680f06c7cf7164e1ebfc4f3d594d"
    "dc5b4d406ea43181e2a2001620c2032b6521fd4472934d4c997f470536bfc3b913ea30cd9d84ab58def43abb67d403775c428605ca0e"
    "65764b85b3426dec9090f442a5f0c49e61dd3e16c9e32e380c255656d253d9ff8aa1def02a3eb58ef3a7c0e1db17ce943f384f801764"
    "c47dd6d769328358cdb6269e84ee2c983b156735a3c9e0fba3802c9a49bc644d45cb7515587a7b359c0a212135f2b11e177e1c307c3d"
    "f256acbe6f1294c9bd3f28c07dc247a632c44ccf2614e178f1690933e3896af01fa5a31d4b0fe363";
// `openssl pkey -in test_key.pem -pubout -outform DER`
const char* const kPublicDerHex =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100c85895e2238b3be849580866f4950919c7890df88a"
    "1ac86e8a3d354f1a8efd04a536827f3eff420dce4303acd18c64845560ef1527fcc8385cc973a9611cde54b883e5b3cdf13602976a01"
    "a369c4bbb42b84f81af1d0fda3941bc5ce981845a22779f7c4242219484fa74ac0fb2f145626e0ba53159b95056076d0ed0128680daf"
    "f493fccbd7e0103d85cda1ce73919f108fd3c6adc18a845f4f35fce47835a6b39669e8b19f68f560380a17ff9e2dc5a761a66cfb018d"
    "7d2833a8ee6d0c4895441f45f097b08f65954ec2e32f76fc3df68dfa0d7dd33f85fa5d09e5172b87fb92ed1b2d1ddfb51305b8930887"
    "f41ef96fa4df73ebcfbce87f73d695b94642570203010001";

// `openssl pkey -pubin -in ec_key.pub.pem -outform DER`
const char* const kEcPublicDerHex =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004748d4e764c9c90b2a4340f1b9b5a7304a34c5d30c3405af480a275"
    "1c7ab9fe02569af04097c841b2f4ffe96bd83fe5bd94d004c09dd6282d406d07d4197caa20";

class QoEncryptTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { QoEncrypt::opensslSetup(); }

  std::string privateKey_ = cryptoTestData("test_key.pem");
  std::string publicKey_ = cryptoTestData("test_key.pub.pem");
};

TEST_F(QoEncryptTest, PassphraseKeyAndCipherTextMatchOpensslCli) {
  EXPECT_EQ(QoEncrypt::generateAESKey("velbor-device-token"), fromHex(kTokenKeyHex));
  EXPECT_EQ(QoEncrypt::generateAESKey(""), fromHex(kEmptyTokenKeyHex));
  EXPECT_EQ(QoEncrypt::encryptDataPassphase("hello discovery", "velbor-device-token"), fromHex(kHelloCipherHex));
  EXPECT_EQ(QoEncrypt::decryptDataPassphase(fromHex(kHelloCipherHex), "velbor-device-token"), "hello discovery");
  // A datagram of another network: this pair fails the padding test.
  EXPECT_EQ(qoEncryptReason([] { QoEncrypt::decryptDataPassphase(fromHex(kHelloCipherHex), "other-token"); }),
            "EVP_DecryptFinal() failed!");
}

TEST_F(QoEncryptTest, AesCipherTextIsWholeBlocksAndRoundTrips) {
  std::string key = QoEncrypt::generateAESRandomKey();
  ASSERT_EQ(key.size(), 16u);
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    std::string plain(length, 'x');
    std::string cipher = QoEncrypt::encryptDataKey(plain, key);
    EXPECT_EQ(cipher.size(), (length / 16 + 1) * 16) << length;
    EXPECT_EQ(QoEncrypt::decryptDataKey(cipher, key), plain) << length;
  }
}

TEST_F(QoEncryptTest, AesRefusesBadKeysAndDamagedInput) {
  std::string key = fromHex(kTokenKeyHex);
  for (std::size_t length : {0u, 15u, 17u, 32u}) {
    std::string badKey(length, 'k');
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::encryptDataKey("data", badKey); }),
              "AES key must be 16 bytes, not " + std::to_string(length));
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataKey(fromHex(kHelloCipherHex), badKey); }),
              "AES key must be 16 bytes, not " + std::to_string(length));
  }
  // A cipher text is never empty: empty input is damaged input, not an empty message.
  EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataKey("", key); }), "Cannot decrypt an empty cipher text");
  EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataKey(fromHex(kHelloCipherHex) + "x", key); }),
            "EVP_DecryptFinal() failed!");
  EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataKey(fromHex(kHelloCipherHex), fromHex(kEmptyTokenKeyHex)); }),
            "EVP_DecryptFinal() failed!");
}

TEST_F(QoEncryptTest, SignatureEqualsOpensslCliAndRecovers) {
  std::string digest = QoEncrypt::getMD5ForData("velbor message body");
  ASSERT_EQ(digest, fromHex(kBodyDigestHex));
  EXPECT_EQ(QoEncrypt::encryptDataPrivateKey(digest, privateKey_), fromHex(kBodySignatureHex));
  EXPECT_EQ(QoEncrypt::decryptDataPublicKey(fromHex(kBodySignatureHex), publicKey_), digest);

  std::string damaged = fromHex(kBodySignatureHex);
  damaged[100] ^= 1;
  EXPECT_THAT(qoEncryptReason([&] { QoEncrypt::decryptDataPublicKey(damaged, publicKey_); }),
              StartsWith("Decrypt error: "));
}

TEST_F(QoEncryptTest, PublicEncryptionRoundTripsThroughPrivateDecryption) {
  std::string aesKey = QoEncrypt::generateAESRandomKey();
  std::string first = QoEncrypt::encryptDataPublicKey(aesKey, publicKey_);
  std::string second = QoEncrypt::encryptDataPublicKey(aesKey, publicKey_);
  EXPECT_EQ(first.size(), 256u);
  EXPECT_NE(first, second);  // PKCS#1 v1.5 encryption pads with random bytes
  EXPECT_EQ(QoEncrypt::decryptDataPrivateKey(first, privateKey_), aesKey);
  EXPECT_EQ(QoEncrypt::decryptDataPrivateKey(fromHex(kCliCipherHex), privateKey_), "0123456789abcdef");

  EXPECT_THAT(qoEncryptReason([&] { QoEncrypt::encryptDataPublicKey(std::string(300, 'a'), publicKey_); }),
              StartsWith("Encrypt error: "));
  EXPECT_THAT(qoEncryptReason([&] { QoEncrypt::decryptDataPrivateKey(std::string(256, 'a'), privateKey_); }),
              StartsWith("Decrypt error: "));
}

TEST_F(QoEncryptTest, MissingKeyIsReportedBeforeAnythingElse) {
  EXPECT_EQ(qoEncryptReason([] { QoEncrypt::encryptDataPublicKey("", ""); }),
            "Cannot encrypt without the public key, which is currently nil");
  EXPECT_EQ(qoEncryptReason([] { QoEncrypt::decryptDataPublicKey("", ""); }),
            "Cannot verify (decrypt) without the public key, which is currently nil");
  EXPECT_EQ(qoEncryptReason([] { QoEncrypt::encryptDataPrivateKey("", ""); }),
            "Cannot sign (encrypt) without the private key, which is currently nil");
  EXPECT_EQ(qoEncryptReason([] { QoEncrypt::decryptDataPrivateKey("", ""); }),
            "Cannot decrypt without the private key, which is currently nil");

  // With a key, only the decrypting operations pass empty input through.
  EXPECT_EQ(QoEncrypt::decryptDataPublicKey("", publicKey_), "");
  EXPECT_EQ(QoEncrypt::decryptDataPrivateKey("", privateKey_), "");
  EXPECT_EQ(QoEncrypt::decryptDataPrivateKey("", "a key that is never read"), "");
  EXPECT_EQ(QoEncrypt::decryptDataPublicKey(QoEncrypt::encryptDataPrivateKey("", privateKey_), publicKey_), "");
  EXPECT_EQ(QoEncrypt::decryptDataPrivateKey(QoEncrypt::encryptDataPublicKey("", publicKey_), privateKey_), "");
}

TEST_F(QoEncryptTest, KeysOfTheWrongFormOrTypeAreRefused) {
  std::string pkcs1Public = cryptoTestData("test_key.pkcs1pub.pem");
  std::string ecPublic = cryptoTestData("ec_key.pub.pem");
  for (const std::string& key : {pkcs1Public, ecPublic, privateKey_, std::string("garbage")}) {
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::encryptDataPublicKey("data", key); }),
              "PEM_read_bio_RSA_PUBKEY() failed!");
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataPublicKey("data", key); }),
              "PEM_read_bio_RSA_PUBKEY() failed!");
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::convertPublicKeyFromPemToDer(key); }),
              "PEM_read_bio_RSA_PUBKEY() failed!");
  }
  for (const std::string& key : {publicKey_, std::string("garbage")}) {
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::encryptDataPrivateKey("data", key); }),
              "Encrypt privatekey, PEM_read_bio_RSAPrivateKey() failed!");
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::decryptDataPrivateKey("data", key); }),
              "decrypt DATA PEM_read_bio_RSAPrivateKey() failed!");
  }
}

TEST_F(QoEncryptTest, PublicKeyConvertsBetweenPemAndDerLikeOpensslCli) {
  std::string der = QoEncrypt::convertPublicKeyFromPemToDer(publicKey_);
  EXPECT_EQ(der, fromHex(kPublicDerHex));
  std::string pem = QoEncrypt::convertPublicKeyFromDerToPem(der);
  EXPECT_EQ(pem, publicKey_);
  EXPECT_EQ(QoEncrypt::decryptDataPublicKey(fromHex(kBodySignatureHex), pem), fromHex(kBodyDigestHex));

  // A peer's bytes arrive unchecked. Past its 24-byte SubjectPublicKeyInfo head the DER is
  // the bare PKCS#1 RSAPublicKey, which is not the form peers exchange.
  for (const std::string& bad : {std::string(), std::string("garbage"), der.substr(0, der.size() - 1), der.substr(24),
                                 fromHex(kEcPublicDerHex)}) {
    EXPECT_EQ(qoEncryptReason([&] { QoEncrypt::convertPublicKeyFromDerToPem(bad); }),
              "convertPublicKeyFromDerToPem, d2i_RSA_PUBKEY() failed!");
  }
}

TEST_F(QoEncryptTest, GeneratedKeyPairWorksEndToEnd) {
  std::string privateKey = QoEncrypt::generateRSAPrivateKey();
  ASSERT_EQ(privateKey.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  std::string publicKey = QoEncrypt::generateRSAPublicKeyFromPrivateKey(privateKey);
  ASSERT_EQ(publicKey.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  // A 2048-bit modulus gives this DER length; the DER ends with the exponent 65537.
  std::string der = QoEncrypt::convertPublicKeyFromPemToDer(publicKey);
  EXPECT_EQ(der.size(), fromHex(kPublicDerHex).size());
  EXPECT_TRUE(der.ends_with(fromHex("0203010001")));

  std::string digest = QoEncrypt::getMD5ForData("body");
  std::string signature = QoEncrypt::encryptDataPrivateKey(digest, privateKey);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_EQ(QoEncrypt::decryptDataPublicKey(signature, publicKey), digest);
  // Another device's key does not recover it.
  EXPECT_THAT(qoEncryptReason([&] { QoEncrypt::decryptDataPublicKey(signature, publicKey_); }),
              StartsWith("Decrypt error: "));
}

TEST_F(QoEncryptTest, OperationsRunConcurrently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QoEncrypt::opensslSetup();
      for (int round = 0; round < kRounds; ++round) {
        try {
          std::string body = "body " + std::to_string(t) + "/" + std::to_string(round);
          std::string digest = QoEncrypt::getMD5ForData(body);
          if (QoEncrypt::decryptDataPublicKey(QoEncrypt::encryptDataPrivateKey(digest, privateKey_), publicKey_) !=
              digest) {
            ++failures;
          }
          std::string key = QoEncrypt::generateAESRandomKey();
          std::string sealed = QoEncrypt::encryptDataPublicKey(key, publicKey_);
          if (QoEncrypt::decryptDataKey(QoEncrypt::encryptDataKey(body, key),
                                        QoEncrypt::decryptDataPrivateKey(sealed, privateKey_)) != body) {
            ++failures;
          }
          if (QoEncrypt::convertPublicKeyFromDerToPem(QoEncrypt::convertPublicKeyFromPemToDer(publicKey_)) !=
              publicKey_) {
            ++failures;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  QoEncrypt::opensslCleanup();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velbor
