// The cost of deriving the keys: a repository's (600,000 rounds, at its first upload on this
// machine) and the settings store's (100,000 rounds, once per start), with the derivation kept
// here against OpenSSL's own PBKDF2 on the same input. Each figure is the best of a few runs,
// printed with its ratio to OpenSSL's.
//
//   bench_key_derivation [runs]   (default 5)

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.hpp"
#include "support/crypto.hpp"

namespace {

bool openssl_pbkdf2(const std::string& password, const std::string& salt, int iterations, std::vector<unsigned char>& out) {
  out.assign(32, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Inputs shaped like the real ones: a commit id and an origin, a user and host name.
  const std::string repository = "0123456789abcdef0123456789abcdef01234567-github.com:team/app";
  const std::string storage = "someone:some-host";
  const std::string salt(27, 's');
  bool same = true;
  for (const auto& [what, password, iterations] :
       {std::tuple<const char*, std::string, int>{"repository key, 600,000 rounds", repository, 600000},
        std::tuple<const char*, std::string, int>{"settings key, 100,000 rounds", storage, 100000}}) {
    std::vector<unsigned char> theirs;
    support::crypto::Bytes ours;
    double t_theirs = 1e300;
    double t_ours = 1e300;
    for (int i = 0; i < runs; ++i) {
      t_theirs = std::min(t_theirs, bench::time_ms([&] { return openssl_pbkdf2(password, salt, iterations, theirs); }));
      t_ours = std::min(t_ours, bench::time_ms([&] {
                          ours = support::crypto::pbkdf2_sha256(password, salt, iterations, 32);
                          return true;
                        }));
    }
    same = same && support::crypto::Bytes(theirs.begin(), theirs.end()) == ours;
    std::printf("%s\n", what);
    std::printf("  %-36s %10.1f ms  1.00\n", "OpenSSL PKCS5_PBKDF2_HMAC", t_theirs);
    std::printf("  %-36s %10.1f ms  %.2f\n", "kept here (two compressions a round)", t_ours, t_ours / t_theirs);
  }
  std::printf("%s\n", same ? "same keys" : "KEYS DIFFER");
  return same ? 0 : 1;
}
