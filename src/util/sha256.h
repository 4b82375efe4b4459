#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

struct evp_md_ctx_st;

namespace ferrylo::util {

// Streaming SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Lower-case hexadecimal digest; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct Deleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Deleter> ctx_;
};

std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::string sha256;
  uint64_t size = 0;
};
// Hashes a whole file in fixed-size reads.
Result<FileDigest> sha256_file(const std::filesystem::path& path);

std::string to_hex(const unsigned char* data, size_t len);

}  // namespace ferrylo::util
