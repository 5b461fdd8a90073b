#include "settings/settings_check.hpp"

#include <chrono>
#include <future>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <libpq-fe.h>

#include "core/runtime.hpp"
#include "tasks/barcode_printer/ipp_print.hpp"
#include "tasks/barcode_scanner/device.hpp"

namespace pellion::settings {
namespace {

// A check should not hold the administrator up for the printing bounds of a whole label.
constexpr tasks::barcode_printer::IppTimeouts kCheckTimeouts{std::chrono::seconds(5),
                                                             std::chrono::seconds(10)};

}  // namespace

std::optional<std::string> queue_problem(const std::string& uri) {
    namespace printer = tasks::barcode_printer;
    auto client = printer::PrinterClient::from_uri(uri, kCheckTimeouts);
    if (!client) return client.error().one_line();
    asio::io_context io;
    std::future<core::Result<printer::QueueState>> answer =
        asio::co_spawn(io, printer::query_queue_state(*client), asio::use_future);
    io.run();
    auto state = answer.get();
    if (!state)
        return fmt::format("the print server does not answer: {}", state.error().one_line());
    if (!state->accepting_jobs) return std::string("the queue does not accept jobs");
    if (state->printer_state == 5) return std::string("the queue is stopped");
    return std::nullopt;
}

std::optional<std::string> plant_db_problem(const std::string& conninfo) {
    const char* keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char* values[] = {conninfo.c_str(), "5", "pellion --check-settings", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    auto trimmed = [](const char* text) {
        std::string s = text ? text : "";
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        for (char& c : s)
            if (c == '\n') c = ' ';
        return s;
    };
    std::optional<std::string> problem;
    if (PQstatus(conn) != CONNECTION_OK) {
        problem = "the database does not answer: " + trimmed(PQerrorMessage(conn));
    } else {
        // What the shipper needs: the events table, and its right to add and look up its keys.
        PGresult* r = PQexec(conn,
                             "SELECT has_table_privilege('pellion.events', 'INSERT') AND "
                             "has_column_privilege('pellion.events', 'seq', 'SELECT')");
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        const bool denied = state && std::string_view(state) == "42501";
        if (PQresultStatus(r) != PGRES_TUPLES_OK && !denied) {
            problem = "the plant record's table is not there (run pellion-setup-plant-db): " +
                      trimmed(PQresultErrorMessage(r));
        } else if (denied || std::string(PQgetvalue(r, 0, 0)) != "t") {
            problem =
                "this station's role may not add events (run pellion-setup-plant-db with "
                "this station's name)";
        }
        PQclear(r);
    }
    PQfinish(conn);
    return problem;
}

std::optional<std::string> scanner_problem(const std::filesystem::path& dir,
                                           const std::string& name) {
    auto listing = tasks::barcode_scanner::list_device_dir(dir, name);
    if (!listing) return fmt::format("{}: {}", dir.string(), listing.error().one_line());
    if (listing->match) return std::nullopt;
    return fmt::format("no entry of {} holds it now (is the scanner plugged in?)", dir.string());
}

int check_settings(const Settings& settings, std::FILE* out, std::FILE* err) {
    for (const Setting* each : settings.all()) std::fprintf(out, "%s\n", describe(*each).c_str());
    std::vector<std::string> problems = settings.problems();
    auto against = [&](const Setting& setting, const std::optional<std::string>& problem) {
        if (problem)
            problems.push_back(fmt::format("{}={:?}: {}", setting.name, setting.value, *problem));
    };
    if (settings.printer_uri)
        against(settings.printer_uri_setting, queue_problem(*settings.printer_uri));
    if (settings.plant_db) {
        auto problem = plant_db_problem(*settings.plant_db);
        if (problem)
            problems.push_back(fmt::format("{}={:?}: {}", settings.plant_db_setting.name,
                                           settings.plant_db_setting.value, *problem));
    }
    if (settings.scanner && settings.scanner_dir_setting.ok())
        against(settings.scanner_setting, scanner_problem(settings.scanner_dir, *settings.scanner));
    for (const FileFinding& finding : settings.file_findings)
        if (!finding.bad)
            std::fprintf(err, "pellion: warning: %s\n", finding_line(finding).c_str());
    if (!settings.plant_db_warning.empty())
        std::fprintf(err, "pellion: warning: %s\n", settings.plant_db_warning.c_str());
    for (const std::string& line : problems) std::fprintf(err, "pellion: %s\n", line.c_str());
    std::fflush(out);
    if (problems.empty()) {
        std::fprintf(out, "All settings check out.\n");
        return 0;
    }
    return 2;
}

}  // namespace pellion::settings
