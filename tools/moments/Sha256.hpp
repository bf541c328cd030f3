#pragma once
// SHA-256 through OpenSSL's digest interface, fed in pieces as a file streams by.
#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace hhinc::moments {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hex();

private:
  evp_md_ctx_st* ctx_;
};

// Digest of a whole file; throws PanelError(unreadable) when it cannot be read.
std::string sha256_of_file(const std::string& path);

}  // namespace hhinc::moments
