/*
 * Computes SHA-256 digests as lower-case hexadecimal, for bytes in memory or a file read in
 * pieces. A Sha256 owns an OpenSSL context that the constructor starts, update feeds and
 * finish_hex finalises, so every update must come before finish_hex. sha256_file hands open and
 * read failures back as errors, while a context that cannot be set up aborts the process.
 */
#include "util/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/fd.h"

namespace ferrylo::util {

// Defined here so that the header can forward-declare the context type without including OpenSSL.
void Sha256::Deleter::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t len) {
  // An empty view may carry a null pointer, so nothing is passed on for it.
  if (len > 0) EVP_DigestUpdate(ctx_.get(), data, len);
}

std::string Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<FileDigest> sha256_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  Sha256 h;
  FileDigest out;
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    // Counts the bytes actually hashed, so size and digest describe the same content even if the
    // file changes meanwhile.
    out.size += static_cast<uint64_t>(n);
  }
  out.sha256 = h.finish_hex();
  return out;
}

std::string to_hex(const unsigned char* data, size_t len) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += HEX[data[i] >> 4];
    out += HEX[data[i] & 0x0F];
  }
  return out;
}

}  // namespace ferrylo::util
