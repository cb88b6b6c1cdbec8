// The Windows digest: the CNG primitives in bcrypt.dll, part of every supported Windows.
//
// bcrypt.dll is not one of Windows' KnownDLLs, so as a static import the loader would look for it
// in the executable's own folder first, before any code of ours runs: a bcrypt.dll saved beside the
// setup copy in Downloads would run inside the launcher. It is therefore loaded here, at the first
// digest, from System32 only, and the functions used are taken by name.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/internal.h"
#include "platform/sha256.h"

namespace qn {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct Cng {
  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&::BCryptCloseAlgorithmProvider) closeAlgorithmProvider = nullptr;
  decltype(&::BCryptCreateHash) createHash = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finishHash = nullptr;
  decltype(&::BCryptDestroyHash) destroyHash = nullptr;
};

template <class F>
bool take(HMODULE module, const char* name, F& target) {
  target = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return target != nullptr;
}

// bcrypt.dll from System32, loaded once for the life of the process (never freed: the functions
// are used until the end), or why it could not be.
const Expected<Cng>& cng() {
  static const Expected<Cng> loaded = []() -> Expected<Cng> {
    const char* context = "Não foi possível carregar bcrypt.dll da pasta do sistema";
    HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return fail(detail::lastError(context));
    Cng f;
    if (!take(module, "BCryptOpenAlgorithmProvider", f.openAlgorithmProvider) ||
        !take(module, "BCryptCloseAlgorithmProvider", f.closeAlgorithmProvider) ||
        !take(module, "BCryptCreateHash", f.createHash) || !take(module, "BCryptHashData", f.hashData) ||
        !take(module, "BCryptFinishHash", f.finishHash) || !take(module, "BCryptDestroyHash", f.destroyHash))
      return fail(detail::lastError(context));
    return f;
  }();
  return loaded;
}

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
    // Both handles exist only when the functions were loaded.
    if (hash != nullptr) cng()->destroyHash(hash);
    if (algorithm != nullptr) cng()->closeAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!cng()) {
    state_->error = cng().error();
    return;
  }
  NTSTATUS status = cng()->openAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) {
    state_->algorithm = nullptr;
    state_->error = cngError("Não foi possível iniciar o cálculo do SHA-256", status);
    return;
  }
  // With no buffer of our own, CNG allocates and frees the hash object itself.
  status = cng()->createHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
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
    NTSTATUS status = cng()->hashData(state_->hash,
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
  NTSTATUS status = cng()->finishHash(state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) return fail(cngError("Não foi possível calcular o SHA-256", status));
  return digest;
}

}  // namespace qn
