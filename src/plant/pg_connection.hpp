#pragma once

// One connection to the plant's PostgreSQL, driven by libpq in its non-blocking mode on the
// runtime: the socket is waited on through Asio, and every step has a deadline, so a server
// that stops answering never holds the caller longer than the limit it gave.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace pellion::plant {

// What went wrong, by what the shipper does about it.
enum class DbErrorKind {
    // Retried with back-off: the connection failed or was lost, the server is shutting down
    // or full, an exchange ran past its limit.
    Connection,
    Shutdown,
    TooManyConnections,
    Timeout,
    // Refused: an administrator has to mend it; the events stay queued.
    PermissionDenied,
    ReadOnly,
    MissingObject,
    Rejected,
    // Anything else the server said: retried with back-off.
    Other,
};

struct DbError {
    DbErrorKind kind = DbErrorKind::Other;
    std::string sqlstate{};  // empty when the server said nothing (a lost connection)
    std::string message{};
    // Whether retrying soon is pointless: the server refused what was sent.
    bool refused() const;
    bool operator==(const DbError&) const = default;
};

// The kind a server's SQLSTATE stands for.
DbErrorKind classify_sqlstate(std::string_view sqlstate);
// The reason in a few words, as the health line names it ("permission denied").
std::string_view kind_reason(DbErrorKind kind);
// One lower-case word for the figures ("permission_denied").
std::string_view kind_word(DbErrorKind kind);

template <class T>
using DbResult = std::expected<T, DbError>;

// The rows of a query in text form (null as nullopt) and the count of rows a command touched.
struct DbRows {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::int64_t affected = 0;
};

using DbParams = std::vector<std::optional<std::string>>;
// libpq's connection keywords and values, later ones overriding earlier ones.
using ConnectParams = std::vector<std::pair<std::string, std::string>>;

class PgConnection {
  public:
    explicit PgConnection(asio::any_io_executor executor);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects (closing any connection first). `params` may begin with ("dbname", a whole
    // connection string or "service=NAME"), which libpq expands.
    core::Task<DbResult<void>> connect(ConnectParams params,
                                       std::chrono::steady_clock::duration limit);
    // One statement with text parameters, its answer read whole within `limit`. A failure
    // that leaves the connection unusable closes it.
    core::Task<DbResult<DbRows>> exec(std::string sql, DbParams params,
                                      std::chrono::steady_clock::duration limit);

    bool connected() const;
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellion::plant
