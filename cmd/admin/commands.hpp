#pragma once
// The administrator's local commands, written through the repository like the service's own
// writes (hashing in the record's hook, the statement log, the service's messages). Each gives
// the one line that says what it did, or the error to show.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace orvex::repository {
class userRepository;
}
namespace orvex::sql {
class DB;
}
namespace orvex::config {
struct Config;
}

namespace orvex::admin {

// The administrator is account 1 (there is no role column).
inline constexpr uint64_t kAdminID = 1;

// Creates account 1 named `name`, active, only while no account 1 exists; the name and the
// password pass the registration rules first.
errors::Result<std::string> Bootstrap(repository::userRepository& repo, std::string_view name,
                                      std::string_view password);
// Ends the account's earlier tokens (auth.revocation); empty when revocation is off.
using Revoke = std::function<errors::Status(uint64_t id)>;
// Connects to the servers' Redis (as they do) and revokes there; CloseRevocations() after use.
errors::Result<Revoke> OpenRevocations(const config::Config& cfg);
void CloseRevocations();

// Sets a new password, checked by the rules of a password change, for the account `name`; with
// `revoke`, its earlier tokens end as after a password change through the API (before and after
// the write, so no token issued in between survives).
errors::Result<std::string> ResetPassword(repository::userRepository& repo, std::string_view name,
                                          std::string_view password, const Revoke& revoke = {});
// Sets account `id` active (status 1).
errors::Result<std::string> Enable(repository::userRepository& repo, uint64_t id);

// Runs "bootstrap", "reset-password" (arg: a name) or "enable" (arg: an ID that ParseUserID
// takes) over the handle; `password` is unused by "enable".
errors::Result<std::string> Run(sql::DB* db, std::string_view command, std::string_view arg, std::string_view password,
                                const Revoke& revoke = {});

// A user ID as the API's paths take it: digits only (leading zeros allowed), within 32 bits.
std::optional<uint64_t> ParseUserID(std::string_view text);

}  // namespace orvex::admin
