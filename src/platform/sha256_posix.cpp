// The native digest: OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <optional>

#include "platform/sha256.h"

namespace qn {

namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// The first failure stays in error: later updates do nothing and finish() returns it, so callers
// check only once, at the end.
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context;
  std::optional<Error> error;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1)
    state_->error = Error("Não foi possível iniciar o cálculo do SHA-256");
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // An empty piece adds nothing to the digest, and its data() may be null, so it never reaches
  // OpenSSL.
  if (!state_ || state_->error || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1)
    state_->error = Error("Não foi possível calcular o SHA-256");
}

Expected<Sha256Digest> Sha256::finish() {
  if (!state_) return fail(ErrorKind::other, "Não foi possível calcular o SHA-256: cálculo já encerrado");
  // Taking the state leaves state_ null, so a second finish() fails and a later update() is
  // ignored. The local owner frees the context on every return below.
  auto state = std::move(state_);
  if (state->error) return fail(*state->error);
  Sha256Digest digest;
  unsigned int length = 0;
  // A length other than the digest's size also counts as failure, so a partly filled array is
  // never returned.
  if (EVP_DigestFinal_ex(state->context.get(), digest.data(), &length) != 1 || length != digest.size())
    return fail(ErrorKind::other, "Não foi possível calcular o SHA-256");
  return digest;
}

}  // namespace qn
