// The exchange of an application credential for a token at Keystone: a
// validation like a token's, on the same client, within the same places in
// flight and time limit, cached under the credential's own key.

#include <chrono>
#include <limits>

#include "cmd/scopegate/application_credential.h"
#include "cmd/scopegate/service.h"

namespace scopegate {

using platform::LogValue;

namespace {

std::chrono::nanoseconds CacheTtl(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) seconds = kMax;
  if (seconds < -kMax) seconds = -kMax;
  return std::chrono::seconds(seconds);
}

}  // namespace

boost::asio::awaitable<Validation> Scopegate::ExchangeApplicationCredential(
    const std::string& key, const ApplicationCredential& credential) {
  // Looked up again (not counted: the caller's lookup was): an exchange of the same
  // credential may have filled the cache since.
  if (auto entry = tokens->Get(key)) {
    if (!entry->Expired(tokens->Now())) co_return Validation{entry->value, std::nullopt};
    tokens->Delete(key);
  }

  logger->Debug({{"msg", LogValue::Text("Exchange application credential")}});

  ValidationRecord record = metrics.StartValidation(AuthPath::kKeystone);
  if (!keystone_url_error_.empty()) {
    logger->Error({{"err", LogValue::Error(keystone_url_error_)}});
    co_return record(Validation{std::nullopt, Error{500, keystone_url_error_}});
  }

  const auto deadline = std::chrono::steady_clock::now() + kIdentityCallTimeLimit;
  platform::CallLimit::Permit place = co_await identity_calls.Acquire(deadline);
  if (!place) {
    std::string cause = "Post \"" + keystone_url_ + "\": exchange time limit of " +
                        std::to_string(std::chrono::milliseconds(kIdentityCallTimeLimit).count()) +
                        " ms reached while waiting for one of " +
                        std::to_string(kIdentityCallsInFlight) + " identity calls in flight";
    logger->Error({{"err", LogValue::Error(cause)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(cause)}});
  }

  // The request carries the secret in its body only; neither is logged.
  platform::ClientRequest request =
      ApplicationCredentialRequest(keystone_url_, credential, deadline);
  platform::ClientResult answer = co_await keystoneClient.Send(std::move(request));
  if (!answer.ok) {
    logger->Error({{"err", LogValue::Error(answer.error)}});
    co_return record(Validation{std::nullopt, Error{500, std::move(answer.error)}});
  }
  // Keystone refuses an unknown, revoked or expired credential, or a wrong secret, with 401.
  if (answer.status != kTokenIssuedStatus) {
    co_return record(Validation{std::nullopt, Error{401, std::nullopt}});
  }

  // The issued token's description, as a validation's is logged; it holds no secret.
  logger->Info({{"msg", LogValue::Bytes(answer.body)}});
  std::optional<Identity> identity = IdentityOfIssuedToken(answer.body);
  if (!identity) co_return record(Validation{std::nullopt, Error{401, std::nullopt}});
  tokens->Set(key, *identity, CacheTtl(cfg.CacheItemTTL));
  co_return record(Validation{std::move(identity), std::nullopt});
}

}  // namespace scopegate
