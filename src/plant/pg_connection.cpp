#include "plant/pg_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <iterator>

#include <libpq-fe.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace pellion::plant {

namespace {

using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

// Asio's reactor watches edge-triggered: readiness that came before the wait began is not
// seen by it. The socket is asked directly first, and each wait is bounded by this slice so
// that an edge lost between the two costs at most this long.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

bool ready_now(int fd, bool write) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

DbError connection_error(PGconn* conn, std::string fallback) {
    std::string message = conn ? trimmed(PQerrorMessage(conn)) : "";
    return DbError{DbErrorKind::Connection, "", message.empty() ? std::move(fallback) : message};
}

}  // namespace

bool DbError::refused() const {
    switch (kind) {
        case DbErrorKind::PermissionDenied:
        case DbErrorKind::ReadOnly:
        case DbErrorKind::MissingObject:
        case DbErrorKind::Rejected:
            return true;
        default:
            return false;
    }
}

DbErrorKind classify_sqlstate(std::string_view s) {
    if (s.size() != 5) return DbErrorKind::Connection;
    const std::string_view cls = s.substr(0, 2);
    if (cls == "08") return DbErrorKind::Connection;
    if (s == "57P01" || s == "57P02" || s == "57P03") return DbErrorKind::Shutdown;
    if (s == "53300") return DbErrorKind::TooManyConnections;
    if (s == "57014") return DbErrorKind::Timeout;  // statement_timeout
    if (s == "42501") return DbErrorKind::PermissionDenied;
    if (s == "25006") return DbErrorKind::ReadOnly;
    if (s == "42P01" || s == "42703" || s == "3F000" || s == "42883") {
        return DbErrorKind::MissingObject;
    }
    // Constraints (23), data the server cannot take (22), a statement it does not know (42).
    if (cls == "23" || cls == "22" || cls == "42") return DbErrorKind::Rejected;
    return DbErrorKind::Other;
}

namespace {

// Each kind's text for people (the health line, the log) and its word for the figures' label.
struct KindWords {
    DbErrorKind kind;
    std::string_view reason;
    std::string_view word;
};
constexpr KindWords kKindWords[] = {
    {DbErrorKind::Connection, "connection failed", "connection"},
    {DbErrorKind::Shutdown, "server shutting down", "shutdown"},
    {DbErrorKind::TooManyConnections, "too many connections", "too_many_connections"},
    {DbErrorKind::Timeout, "no answer in time", "timeout"},
    {DbErrorKind::PermissionDenied, "permission denied", "permission_denied"},
    {DbErrorKind::ReadOnly, "read-only", "read_only"},
    {DbErrorKind::MissingObject, "table or column missing", "missing_object"},
    {DbErrorKind::Rejected, "rows rejected", "rejected"},
    {DbErrorKind::Other, "server error", "other"},
};

const KindWords& words_of(DbErrorKind kind) {
    for (const KindWords& w : kKindWords)
        if (w.kind == kind) return w;
    return kKindWords[std::size(kKindWords) - 1];
}

}  // namespace

std::string_view kind_reason(DbErrorKind kind) {
    return words_of(kind).reason;
}

std::string_view kind_word(DbErrorKind kind) {
    return words_of(kind).word;
}

struct PgConnection::Impl {
    explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {}
    ~Impl() { close(); }

    asio::any_io_executor executor;
    PGconn* conn = nullptr;
    std::optional<Descriptor> socket;
    int socket_fd = -1;

    void forget_socket() {
        // The descriptor is libpq's: Asio only watches it.
        if (socket) {
            socket->release();
            socket.reset();
        }
        socket_fd = -1;
    }

    void close() {
        forget_socket();
        if (conn) PQfinish(conn);
        conn = nullptr;
    }

    bool watch_socket() {
        const int fd = PQsocket(conn);
        if (fd < 0) return false;
        if (fd != socket_fd) {
            forget_socket();
            boost::system::error_code ec;
            socket.emplace(executor);
            socket->assign(fd, ec);
            if (ec) {
                socket->release();
                socket.reset();
                return false;
            }
            socket_fd = fd;
        }
        return true;
    }

    // Waits until the socket is readable (or writable) or the deadline passes; false when
    // the deadline passed or the socket cannot be watched.
    core::Task<bool> wait(bool write, Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        while (true) {
            if (!watch_socket()) co_return false;
            if (ready_now(socket_fd, write)) co_return true;
            const auto now = Clock::now();
            if (now >= deadline) co_return false;
            asio::steady_timer timer(executor, std::min(deadline, now + kWaitSlice));
            auto ready = socket->async_wait(write ? Descriptor::wait_write : Descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
            auto slice = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            auto woke = co_await (std::move(ready) || std::move(slice));
            if (woke.index() == 0) {
                auto [ec] = std::get<0>(woke);
                if (ec) co_return false;
                co_return true;
            }
        }
    }
};

PgConnection::PgConnection(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}
PgConnection::~PgConnection() = default;

bool PgConnection::connected() const {
    return impl_->conn && PQstatus(impl_->conn) == CONNECTION_OK;
}

void PgConnection::close() {
    impl_->close();
}

core::Task<DbResult<void>> PgConnection::connect(ConnectParams params, Clock::duration limit) {
    close();
    const auto deadline = Clock::now() + limit;
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Impl& d = *impl_;
    d.conn = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!d.conn) co_return std::unexpected(DbError{DbErrorKind::Connection, "", "out of memory"});
    if (PQstatus(d.conn) == CONNECTION_BAD) {
        auto error = connection_error(d.conn, "connection failed");
        close();
        co_return std::unexpected(std::move(error));
    }
    // libpq starts as if the socket were writable.
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED) {
            auto error = connection_error(d.conn, "connection failed");
            close();
            co_return std::unexpected(std::move(error));
        }
        const bool ready = co_await d.wait(poll == PGRES_POLLING_WRITING, deadline);
        if (!ready) {
            close();
            co_return std::unexpected(DbError{
                DbErrorKind::Timeout, "",
                "no connection within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                    " ms"});
        }
        poll = PQconnectPoll(d.conn);
    }
    if (PQsetnonblocking(d.conn, 1) != 0) {
        auto error = connection_error(d.conn, "cannot switch to non-blocking mode");
        close();
        co_return std::unexpected(std::move(error));
    }
    co_return DbResult<void>{};
}

core::Task<DbResult<DbRows>> PgConnection::exec(std::string sql, DbParams params,
                                                Clock::duration limit) {
    Impl& d = *impl_;
    if (!connected())
        co_return std::unexpected(DbError{DbErrorKind::Connection, "", "not connected"});
    const auto deadline = Clock::now() + limit;
    auto timed_out = [&] {
        d.close();
        return std::unexpected(
            DbError{DbErrorKind::Timeout, "",
                    "no answer within " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                        " ms"});
    };
    auto lost = [&](std::string what) {
        auto error = connection_error(d.conn, std::move(what));
        d.close();
        return std::unexpected(std::move(error));
    };
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(d.conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
        co_return lost("sending the statement failed");
    }
    // Send it all; the server's answer may come while sending, and is read meanwhile.
    while (true) {
        const int flushed = PQflush(d.conn);
        if (flushed < 0) co_return lost("sending the statement failed");
        if (flushed == 0) break;
        if (!co_await d.wait(true, deadline)) co_return timed_out();
        if (!PQconsumeInput(d.conn)) co_return lost("reading the answer failed");
    }
    DbRows out;
    std::optional<DbError> failure;
    while (true) {
        if (!PQconsumeInput(d.conn)) co_return lost("reading the answer failed");
        if (PQisBusy(d.conn)) {
            if (!co_await d.wait(false, deadline)) co_return timed_out();
            continue;
        }
        PGresult* res = PQgetResult(d.conn);
        if (!res) break;
        const auto status = PQresultStatus(res);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            const int n = PQntuples(res), m = PQnfields(res);
            for (int i = 0; i < n; ++i) {
                auto& row = out.rows.emplace_back();
                for (int j = 0; j < m; ++j) {
                    if (PQgetisnull(res, i, j))
                        row.emplace_back();
                    else
                        row.emplace_back(
                            std::string(PQgetvalue(res, i, j),
                                        static_cast<std::size_t>(PQgetlength(res, i, j))));
                }
            }
            const char* tuples = PQcmdTuples(res);
            if (tuples && *tuples) out.affected = std::stoll(tuples);
        } else if (!failure) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            std::string sqlstate = state ? state : "";
            std::string message = trimmed(PQresultErrorMessage(res));
            if (sqlstate.empty()) {
                failure = connection_error(d.conn, message);
            } else {
                failure = DbError{classify_sqlstate(sqlstate), sqlstate, message};
            }
        }
        PQclear(res);
    }
    if (PQstatus(d.conn) != CONNECTION_OK) {
        if (failure) {
            d.close();
            co_return std::unexpected(std::move(*failure));
        }
        co_return lost("connection lost");
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return out;
}

}  // namespace pellion::plant
