#pragma once

// SQLite's exceptions as the journal's errors. For the journal's own files only.

#include <exception>
#include <type_traits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/error.hpp"

namespace pellion::journal {

inline bool is_corruption(int code) {
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

// Runs `fn`, turning SQLite's exceptions into an error under `context`; `corrupt` learns
// whether SQLite found the file damaged.
template <class Fn>
auto guarded(const char* context, Fn fn, bool* corrupt = nullptr) -> core::Result<decltype(fn())> {
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            return {};
        } else {
            return fn();
        }
    } catch (const SQLite::Exception& e) {
        if (corrupt && is_corruption(e.getExtendedErrorCode())) *corrupt = true;
        return core::fail(context, core::Error(e.what()));
    } catch (const std::exception& e) {
        return core::fail(context, core::Error(e.what()));
    }
}

}  // namespace pellion::journal
