#include "companion/base_url.hpp"

#include <charconv>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>  // Boost.URL built into this unit alone
#include <boost/url/url_view.hpp>

namespace pellion::companion {

core::Result<BaseUrl> parse_base_url(std::string_view text) {
    namespace urls = boost::urls;
    auto parsed = urls::parse_absolute_uri(text);
    if (!parsed)
        return core::fail(fmt::format("Invalid base URL {:?}: {}", text, parsed.error().message()));
    const urls::url_view& url = *parsed;
    if (url.scheme_id() != urls::scheme::http) {
        return core::fail(fmt::format("Base URL {:?} is not plain http", text));
    }
    if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo()) {
        return core::fail(fmt::format("Base URL {:?} needs a host and no user information", text));
    }
    if (!(url.encoded_path().empty() || url.encoded_path() == "/") || url.has_query() ||
        url.has_fragment()) {
        return core::fail(
            fmt::format("Base URL {:?} must not have a path, query or fragment", text));
    }

    BaseUrl base;
    switch (url.host_type()) {
        case urls::host_type::ipv4:
        case urls::host_type::ipv6:
            base.host = url.host_address();
            base.host_is_address = true;
            break;
        case urls::host_type::name:
            base.host = url.host();
            break;
        default:
            return core::fail(fmt::format("Base URL {:?} has an unsupported host", text));
    }
    if (url.has_port()) {
        // The grammar let only digits through; Boost 1.81's port_number() wraps values past
        // 65535, so the value is read here.
        const auto digits = url.port();
        unsigned long port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (digits.empty() || ec != std::errc() || port == 0 || port > 65535) {
            return core::fail(fmt::format("Base URL {:?} has an invalid port", text));
        }
        base.port = static_cast<std::uint16_t>(port);
    }
    const std::string host =
        url.host_type() == urls::host_type::ipv6 ? fmt::format("[{}]", base.host) : base.host;
    base.host_header = base.port == 80 ? host : fmt::format("{}:{}", host, base.port);
    base.origin = fmt::format("http://{}:{}", host, base.port);
    return base;
}

}  // namespace pellion::companion
