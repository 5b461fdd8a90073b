#pragma once

#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pellion::core {

// An error message with the chain of causes beneath it, outermost first.
class Error {
  public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::string message, Error cause) : chain_(std::move(cause.chain_)) {
        chain_.insert(chain_.begin(), std::move(message));
    }

    static Error from_errno(int err) { return Error(std::system_category().message(err)); }
    static Error from_error_code(const std::error_code& ec) { return Error(ec.message()); }

    // Wraps this error under a context message.
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }
    Error context(std::string message) const& { return Error(std::move(message), Error(*this)); }

    const std::string& message() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // "outer: cause: root cause", for log lines that embed the error.
    std::string one_line() const;
    // The outermost message, then every cause on its own line.
    std::string full() const;

    bool operator==(const Error&) const = default;

  private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// Wraps the error of a failed result in a context message; passes a value through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
    if (result) return result;
    return std::unexpected(std::move(result.error()).context(std::move(message)));
}

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// What `fn` returns as a Result (a Result it returns as it is), an exception it throws as an
// error under `context`: for libraries that report by exceptions (SQLiteCpp).
template <class Fn>
auto catching(const std::string& context, Fn fn) {
    using R = decltype(fn());
    using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return Out{};
        } else {
            return Out(fn());
        }
    } catch (const std::exception& e) {
        return Out(fail(context, Error(e.what())));
    }
}

}  // namespace pellion::core

template <>
struct fmt::formatter<pellion::core::Error> : fmt::formatter<std::string> {
    auto format(const pellion::core::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(e.one_line(), ctx);
    }
};
