// The Windows digest: the CNG primitives in bcrypt.dll, part of every supported Windows.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/sha256.h"

namespace qn {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

Error cngError(std::string_view context, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return Error(ErrorKind::other, std::string(context) + " (NTSTATUS " + code + ")", static_cast<std::uint32_t>(status));
}

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::optional<Error> error;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) {
    state_->algorithm = nullptr;
    state_->error = cngError("Não foi possível iniciar o cálculo do SHA-256", status);
    return;
  }
  // With no buffer of our own, CNG allocates and frees the hash object itself.
  status = BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) {
    state_->hash = nullptr;
    state_->error = cngError("Não foi possível iniciar o cálculo do SHA-256", status);
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!state_ || state_->error) return;
  // BCryptHashData takes a ULONG length: feed a huge piece in slices.
  while (!bytes.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    NTSTATUS status = BCryptHashData(state_->hash,
                                     reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    if (!succeeded(status)) {
      state_->error = cngError("Não foi possível calcular o SHA-256", status);
      return;
    }
    bytes.remove_prefix(chunk);
  }
}

Expected<Sha256Digest> Sha256::finish() {
  if (!state_) return fail(ErrorKind::other, "Não foi possível calcular o SHA-256: cálculo já encerrado");
  auto state = std::move(state_);
  if (state->error) return fail(*state->error);
  Sha256Digest digest;
  NTSTATUS status = BCryptFinishHash(state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) return fail(cngError("Não foi possível calcular o SHA-256", status));
  return digest;
}

}  // namespace qn
