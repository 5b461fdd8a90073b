#include "core/state_dir.hpp"

#include <cstdlib>
#include <vector>

#include "core/user_account.hpp"

namespace pellion::core {
namespace fs = std::filesystem;
namespace {

// A value that is set and not empty.
std::optional<std::string> non_empty(const Environment& env, const char* name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> absolute(const Environment& env, const char* name) {
    auto value = non_empty(env, name);
    // A relative value such as "state" is dropped here, so the choice moves on to the home folder.
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return value;
}

std::optional<std::string> home_from_database() {
    auto account = effective_user_account();
    if (!account || account->home.empty()) return std::nullopt;
    return std::move(account->home);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<fs::path> choose_state_dir(const Environment& env) {
    // Taken as given: nothing is appended, and a relative path is accepted.
    if (auto dir = non_empty(env, "PELLION_STATE_DIR")) return fs::path(*dir);
    if (auto state_home = absolute(env, "XDG_STATE_HOME")) return fs::path(*state_home) / "pellion";
    auto home = non_empty(env, "HOME");
    // The database is asked only when HOME gives nothing, because that lookup can block.
    if (!home) home = home_from_database();
    if (!home) return fail("Finding the state folder: no home folder (HOME is not set)");
    return fs::path(*home) / ".local" / "state" / "pellion";
}

}  // namespace pellion::core
