#include "core/state_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pellion {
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
    if (!value || !fs::path(*value).is_absolute()) return std::nullopt;
    return value;
}

std::optional<std::string> home_from_database() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<fs::path> choose_state_dir(const Environment& env) {
    if (auto dir = non_empty(env, "PELLION_STATE_DIR")) return fs::path(*dir);
    if (auto state_home = absolute(env, "XDG_STATE_HOME")) return fs::path(*state_home) / "pellion";
    auto home = non_empty(env, "HOME");
    if (!home) home = home_from_database();
    if (!home) return fail("Finding the state folder: no home folder (HOME is not set)");
    return fs::path(*home) / ".local" / "state" / "pellion";
}

Result<fs::path> choose_lock_dir(const Environment& env) {
    if (auto runtime = absolute(env, "XDG_RUNTIME_DIR")) return fs::path(*runtime);
    return choose_state_dir(env);
}

Result<void> create_private_dir(const fs::path& dir) {
    fs::path level;
    for (const auto& part : dir) {
        level /= part;
        if (::mkdir(level.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(fmt::format("Creating folder '{}'", level.native()), Error::from_errno(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return fail(fmt::format("Creating folder '{}'", dir.native()), Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("Creating folder '{}'", dir.native()), Error::from_errno(ENOTDIR));
    return {};
}

}  // namespace pellion
