#pragma once

// The companion service's base address, checked once when the client is built.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace pellion::companion {

struct BaseUrl {
    std::string host;  // name or address, IPv6 without brackets
    bool host_is_address = false;
    std::uint16_t port = 80;
    std::string host_header;  // Host: value, port only when not 80
    std::string origin;       // http://host:port, for messages
};

// Accepts http://host[:port] with an optional trailing slash and nothing else.
core::Result<BaseUrl> parse_base_url(std::string_view text);

}  // namespace pellion::companion
