/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call (sha256) or in pieces
 * (Sha256). The Sha256 constructor creates and initialises the context, update feeds bytes into
 * it, and hex_digest finalises it; both routes render the digest through to_hex.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

namespace kestrune::util {

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Digest d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  Digest d{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &size);
  return to_hex(d.data(), d.size());
}

}  // namespace kestrune::util
