#pragma once

// A PostgreSQL 15 server of the test's own: a fresh cluster in a temporary folder, on a free
// loopback port and a socket folder of its own, stopped (and removed) at the end. As root the
// server runs as the postgres account (initdb refuses root); otherwise as the caller.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/ports.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace pellion::testing {

inline const char* const kPostgresBin = "/usr/lib/postgresql/15/bin";

class PrivatePostgres {
  public:
    // `fsync`: benchmarks measure with it on; tests run without it.
    explicit PrivatePostgres(bool fsync = false) : port_(reserved_.number()) {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "sock");
        if (::geteuid() == 0) {
            as_ = "runuser -u postgres -- ";
            run("chown -R postgres: " + quote(root.string()));
        }
        auto init =
            run(as_ + std::string(kPostgresBin) + "/initdb --no-sync -A trust -U postgres " +
                "-E UTF8 --locale=C.UTF-8 -D " + quote((root / "data").string()));
        if (init.status != 0) throw std::runtime_error("initdb failed: " + init.out);
        options_ = "-p " + std::to_string(port_) + " -k " + quote((root / "sock").string()) +
                   " -c listen_addresses=127.0.0.1 -c max_connections=120 -c fsync=" +
                   (fsync ? "on" : "off");
        start();
    }
    ~PrivatePostgres() { stop("immediate"); }
    PrivatePostgres(const PrivatePostgres&) = delete;
    PrivatePostgres& operator=(const PrivatePostgres&) = delete;

    void start() {
        auto r =
            run(as_ + std::string(kPostgresBin) + "/pg_ctl -w -t 30 -D " +
                quote((dir_.path() / "data").string()) + " -l " +
                quote((dir_.path() / "server.log").string()) + " -o " + quote(options_) + " start");
        if (r.status != 0) throw std::runtime_error("pg_ctl start failed: " + r.out);
    }
    // `mode`: smart, fast or immediate (a crash, as a power cut leaves it).
    void stop(const std::string& mode = "fast") {
        run(as_ + std::string(kPostgresBin) + "/pg_ctl -w -D " +
            quote((dir_.path() / "data").string()) + " -m " + mode + " stop");
    }

    int port() const { return port_; }
    std::string conninfo(const std::string& db, const std::string& user = "postgres",
                         int port = 0) const {
        return "host=127.0.0.1 port=" + std::to_string(port ? port : port_) + " dbname=" + db +
               " user=" + user;
    }

    // A fresh database for one case.
    std::string create_database() {
        static std::atomic<int> next{0};
        const std::string name = "case" + std::to_string(++next);
        auto r = psql("postgres", "CREATE DATABASE " + name);
        if (r.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + r.out);
        return name;
    }

    // Runs SQL through psql as `user`; the output is unaligned tuples, '|' between fields.
    Command psql(const std::string& db, const std::string& sql,
                 const std::string& user = "postgres") const {
        return run("psql --no-psqlrc -X -q -At -v ON_ERROR_STOP=1 " + quote(conninfo(db, user)) +
                   " -c " + quote(sql));
    }
    std::string value(const std::string& db, const std::string& sql) const {
        auto r = psql(db, sql);
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    ReservedPort reserved_;  // kept while the server is stopped, so a start finds it free
    int port_;
    std::string as_;
    std::string options_;
};

}  // namespace pellion::testing
