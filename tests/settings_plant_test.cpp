// The plant record's settings: the station's name, and the database's address, refused with a
// password in it (named, never shown) and warned about without TLS to another host.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/named_case.hpp"

namespace pellion::settings {
namespace {

using pellion::testing::PrintTo;

Settings with(std::map<std::string, std::string> variables) {
    return read_settings([variables](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
}

struct PlantCase {
    std::string name;
    const char* variable;
    std::string value;
    bool parses;
    std::string reason = {};  // in the problem line when it does not parse
    bool warns = false;       // one warning: no TLS to another host
    std::string secret = {};  // never in any line shown
};

class PlantSettings : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantSettings, ParseOrSayWhyAndNeverShowAPassword) {
    const PlantCase& c = GetParam();
    const Settings s = with({{c.variable, c.value}});
    const bool station = std::string(c.variable) == kStation;
    const Setting& setting = station ? s.station_setting : s.plant_db_setting;
    EXPECT_EQ(setting.ok(), c.parses) << setting.error;
    EXPECT_EQ(station ? s.station.has_value() : s.plant_db.has_value(), c.parses);
    EXPECT_EQ(!s.plant_db_warning.empty(), c.warns) << s.plant_db_warning;
    if (!c.parses) {
        const std::string line = problem_line(setting);
        EXPECT_NE(line.find(std::string(c.variable) + "="), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    if (!c.secret.empty()) {
        EXPECT_EQ(problem_line(setting).find(c.secret), std::string::npos);
        EXPECT_EQ(describe(setting).find(c.secret), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantSettings,
    ::testing::Values(
        PlantCase{"station_plain", kStation, "line3-seat2", true},
        PlantCase{"station_with_a_quote", kStation, "seat'; DROP", false, "holds"},
        PlantCase{"station_empty", kStation, "", false, "empty"},
        PlantCase{"station_reserved", kStation, "pg_monitor", false, "pg_"},
        PlantCase{"service", kPlantDb, "service=pellion", true},
        PlantCase{"tls_to_the_plant", kPlantDb,
                  "host=db.plant port=5432 dbname=records sslmode=verify-full "
                  "sslrootcert=/etc/pellion/plant-ca.crt",
                  true},
        PlantCase{"loopback_without_tls", kPlantDb, "host=127.0.0.1 dbname=records", true},
        PlantCase{"socket_without_tls", kPlantDb, "host=/run/postgresql dbname=records", true},
        PlantCase{"another_host_without_tls", kPlantDb, "host=db.plant dbname=records", true, "",
                  true},
        PlantCase{"uri_without_tls", kPlantDb, "postgresql://db.plant/records", true, "", true},
        PlantCase{"password", kPlantDb, "host=db.plant password=Secret1 sslmode=verify-full", false,
                  "holds a password", false, "Secret1"},
        PlantCase{"quoted_password", kPlantDb, "host=db.plant password='Se cret2'", false,
                  "holds a password", false, "cret2"},
        PlantCase{"password_in_a_uri", kPlantDb, "postgresql://st1:Secret3@db.plant/records", false,
                  "holds a password", false, "Secret3"},
        PlantCase{"not_a_connection_string", kPlantDb, "host=db.plant nonsense", false,
                  "missing \"=\""}),
    ::testing::PrintToStringParamName());

TEST(PlantSettings, StationIsTheHostNameAndNoPlantRecordUnlessSet) {
    const Settings s = with({});
    EXPECT_EQ(s.station, host_name());
    EXPECT_FALSE(s.plant_db.has_value());
    EXPECT_TRUE(s.bad().empty());
}

}  // namespace
}  // namespace pellion::settings

#include "settings/settings_check.hpp"
#include "support/private_postgres.hpp"

namespace pellion::settings {
namespace {

// --check-settings asks the plant's database now: it answers and this station may add events.
TEST(PlantSettings, TheCheckAsksTheDatabaseNow) {
    pellion::testing::PrivatePostgres pg;
    const std::string db = pg.create_database();
    pg.psql(db,
            "CREATE ROLE seat9 LOGIN; CREATE ROLE seat8 LOGIN; CREATE SCHEMA pellion; "
            "CREATE TABLE pellion.events (station text, seq bigint); "
            "GRANT USAGE ON SCHEMA pellion TO seat9; "
            "GRANT INSERT, SELECT (seq) ON pellion.events TO seat9");
    EXPECT_EQ(plant_db_problem(pg.conninfo(db, "seat9")), std::nullopt);
    const auto refused = plant_db_problem(pg.conninfo(db, "seat8"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("may not add events"), std::string::npos) << *refused;
    const auto away =
        plant_db_problem(pg.conninfo(db, "seat9", pellion::testing::free_loopback_port()));
    ASSERT_TRUE(away);
    EXPECT_NE(away->find("does not answer"), std::string::npos) << *away;
}

}  // namespace
}  // namespace pellion::settings
