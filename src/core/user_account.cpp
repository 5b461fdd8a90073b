#include "core/user_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pellion::core {

std::optional<UserAccount> effective_user_account() {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // An entry larger than the suggested size is possible (long member lists).
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            // From 4096 bytes, eight doublings reach 1 MiB; another ERANGE then yields no account.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
        // Copies the strings, which point into the local buffer.
        return UserAccount{found->pw_name, found->pw_dir ? found->pw_dir : ""};
    }
}

}  // namespace pellion::core
