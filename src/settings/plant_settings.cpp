// The plant record's two settings: the station's name there and the database's address.

#include <unistd.h>

#include <array>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "settings/settings.hpp"

namespace pellion::settings {

std::optional<std::string> station_name_error(std::string_view text) {
    if (text.empty()) return std::string("empty");
    if (text.size() > 63) return std::string("longer than 63 characters");
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!plain(text.front())) return std::string("does not begin with a letter or digit");
    for (char c : text) {
        if (!plain(c) && c != '.' && c != '_' && c != '-')
            return fmt::format("holds {:?}", std::string(1, c));
    }
    if (text.starts_with("pg_")) return std::string("begins with pg_, which PostgreSQL keeps");
    return std::nullopt;
}

std::string host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return "station";
    return name.data();
}

std::string masked_conninfo(std::string_view text) {
    std::string out(text);
    // URI form: postgresql://user:secret@host
    if (auto scheme = out.find("://"); scheme != std::string::npos) {
        const auto at = out.find('@', scheme);
        const auto colon = out.find(':', scheme + 3);
        if (at != std::string::npos && colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    // Keyword form and URI parameters: password=secret, password = 'sec ret'
    for (std::size_t at = out.find("password"); at != std::string::npos;
         at = out.find("password", at + 1)) {
        std::size_t v = at + 8;
        while (v < out.size() && out[v] == ' ') ++v;
        if (v >= out.size() || out[v] != '=') continue;
        ++v;
        while (v < out.size() && out[v] == ' ') ++v;
        std::size_t end = v;
        if (end < out.size() && out[end] == '\'') {
            for (++end; end < out.size() && out[end] != '\''; ++end)
                if (out[end] == '\\') ++end;
            end = std::min(end + 1, out.size());
        } else {
            while (end < out.size() && out[end] != ' ' && out[end] != '&') ++end;
        }
        out.replace(v, end - v, "***");
    }
    return out;
}

PlantDbChecked check_plant_db(std::string_view text) {
    PlantDbChecked checked;
    char* message = nullptr;
    const std::string conninfo(text);
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
    if (!options) {
        std::string why = message ? message : "not a connection string";
        PQfreemem(message);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        checked.error = why;
        return checked;
    }
    std::string hosts, sslmode;
    bool service = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string_view key = o->keyword;
        if (key == "password") checked.error = "holds a password";
        if (key == "host" || key == "hostaddr")
            hosts += std::string(hosts.empty() ? "" : ",") + o->val;
        if (key == "sslmode") sslmode = o->val;
        if (key == "service") service = true;
    }
    PQconninfoFree(options);
    if (!checked.error.empty()) return checked;
    const bool tls = sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full";
    if (!tls && !(service && hosts.empty())) {
        std::size_t at = 0;
        while (at <= hosts.size()) {
            const std::size_t comma = std::min(hosts.find(',', at), hosts.size());
            const std::string host = hosts.substr(at, comma - at);
            const bool local = host.empty() || host.starts_with('/') || host == "localhost" ||
                               host.starts_with("127.") || host == "::1";
            if (!local) {
                checked.warning = fmt::format(
                    "{} connects to {} without TLS (sslmode={}): the events cross the network "
                    "readable; use sslmode=verify-full with the plant's CA file",
                    kPlantDb, host, sslmode.empty() ? "prefer" : sslmode);
                break;
            }
            at = comma + 1;
        }
    }
    return checked;
}

}  // namespace pellion::settings
