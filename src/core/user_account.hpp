#pragma once

// The effective user's entry in the user database.

#include <optional>
#include <string>

namespace pellion::core {

struct UserAccount {
    std::string name;
    std::string home;  // may be empty
};

// Looks the effective user up; blocks while the database asks a directory service. Nothing
// when the user has no entry.
std::optional<UserAccount> effective_user_account();

}  // namespace pellion::core
