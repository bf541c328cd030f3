/*
 * Computes SHA-256 digests as lower-case hex by handing OpenSSL one piece at a time, so a file of
 * any length is hashed through one 1 MiB buffer. Construction starts the digest, update may follow
 * any number of times, and hex finishes it.
 */
#include "moments/Sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "moments/Panel.hpp"

namespace hhinc::moments {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) throw std::bad_alloc();
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::bad_alloc();
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first: 0xa3 gives 'a' (10), then '3'.
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PanelError(Status::unreadable, path + ": cannot open: " + std::strerror(errno));
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal stopped the read before it took any data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept for the message.
      const int e = errno;
      ::close(fd);
      throw PanelError(Status::unreadable, path + ": cannot read: " + std::strerror(e));
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return sha.hex();
}

}  // namespace hhinc::moments
