#pragma once
// The administrator's local commands, written through the repository like the service's own
// writes (hashing in the record's hook, the statement log, the service's messages). Each gives
// the one line that says what it did, or the error to show.
#include <cstdint>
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

namespace orvex::admin {

// The administrator is account 1 (there is no role column).
inline constexpr uint64_t kAdminID = 1;

// Creates account 1 named `name`, active, only while no account 1 exists; the name and the
// password pass the registration rules first.
errors::Result<std::string> Bootstrap(repository::userRepository& repo, std::string_view name,
                                      std::string_view password);
// Sets a new password, checked by the rules of a password change, for the account `name`.
errors::Result<std::string> ResetPassword(repository::userRepository& repo, std::string_view name,
                                          std::string_view password);
// Sets account `id` active (status 1).
errors::Result<std::string> Enable(repository::userRepository& repo, uint64_t id);

// Runs "bootstrap", "reset-password" (arg: a name) or "enable" (arg: an ID that ParseUserID
// takes) over the handle; `password` is unused by "enable".
errors::Result<std::string> Run(sql::DB* db, std::string_view command, std::string_view arg, std::string_view password);

// A user ID as the API's paths take it: digits only (leading zeros allowed), within 32 bits.
std::optional<uint64_t> ParseUserID(std::string_view text);

}  // namespace orvex::admin
