#pragma once

// The value records that travel through the station.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"

namespace pellion::models {

// A validated circuit-board serial: 2 digits, letter, 2 digits, letter, 5 digits.
struct Pcb {
    std::string ser;

    static core::Result<Pcb> try_from(std::string text);
    // Pcb { ser: "12A34B56789" }
    std::string debug() const;
    bool operator==(const Pcb&) const = default;
};

// A validated battery serial: 2 letters, 2 digits, letter, 5 digits.
struct Battery {
    std::string serial_number;
    std::int32_t manufacture_year = 0;

    static core::Result<Battery> try_from(std::string text);
    // [2015] AB12C34567
    std::string display() const;
    // Made in 2023 or earlier: not to be fitted.
    bool is_outdated() const { return manufacture_year <= kLastOutdatedYear; }
    bool operator==(const Battery&) const = default;

    static constexpr std::int32_t kLastOutdatedYear = 2023;
};

// A board together with the product serial the companion service mapped it to.
struct OrvitPcb {
    std::string product_sn;
    Pcb pcb_sn;
    bool operator==(const OrvitPcb&) const = default;
};

// Label data cut from a product serial.
struct Barcode {
    std::string serial;
    std::string pin;

    static core::Result<Barcode> from_str(std::string_view text);
    bool operator==(const Barcode&) const = default;
};

enum class ProductFamily { Ring, K };

struct ProductIdParseError {
    enum class Kind { WrongLength, UnlistedCode };
    Kind kind;
    std::size_t length = 0;  // WrongLength
    std::string code;        // UnlistedCode
    bool operator==(const ProductIdParseError&) const = default;
};

// Ring: payload is the size 4..14. K: payload is the model index 0..2.
struct ProductId {
    ProductFamily family;
    std::uint8_t payload;

    static ProductId ring(std::uint8_t size) { return {ProductFamily::Ring, size}; }
    static ProductId k(std::uint8_t model) { return {ProductFamily::K, model}; }
    static std::expected<ProductId, ProductIdParseError> from_str(std::string_view text);
    bool operator==(const ProductId&) const = default;
};

// Body of the battery-scan report to the companion service.
struct BatteryScan {
    std::string serial_number;
    double scan_time;
};

// Body of the assembly report to the companion service.
struct AssemblyReport {
    std::string serial;
    std::optional<std::string> battery;
    double timestamp;
};

}  // namespace pellion::models

// {} on a Pcb gives its debug form, on a Battery its display form.
template <>
struct fmt::formatter<pellion::models::Pcb> : fmt::formatter<std::string> {
    auto format(const pellion::models::Pcb& pcb, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(pcb.debug(), ctx);
    }
};

template <>
struct fmt::formatter<pellion::models::Battery> : fmt::formatter<std::string> {
    auto format(const pellion::models::Battery& battery, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(battery.display(), ctx);
    }
};
