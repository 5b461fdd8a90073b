// The queue set-up script against a private print server, with a file device standing in for
// the printer's USB connection.

#include <string>

#include <gtest/gtest.h>

#include "support/private_cupsd.hpp"
#include "support/shell.hpp"

using pellion::testing::run;

TEST(SetupQueue, CreatesTheQueueIdempotentlyAndExplainsAMissingPrinter) {
    pellion::testing::PrivateCupsd cupsd(false);
    // Put before each command, this sends the script and the lp tools to the private server and
    // not to the system's own.
    const std::string env = "CUPS_SERVER=" + cupsd.socket_path().string() + " ";
    const std::string script = std::string(PELLION_SOURCE_DIR) + "/deploy/pellion-setup-queue";

    auto missing = run(env + script);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("No Brother QL-800 found on USB"), std::string::npos) << missing.out;
    // The failed run must leave no queue behind; lpstat exits with an error for a name it does not
    // know.
    EXPECT_NE(run(env + "lpstat -p QL-800").status, 0);

    // The second pass finds the queue already there and must succeed just the same. The file
    // device also spares the script the search for a USB printer that failed above.
    for (int i = 0; i < 2; ++i) {
        auto created = run(env + script + " --device-uri file:///dev/null");
        ASSERT_EQ(created.status, 0) << created.out;
    }
    auto devices = run(env + "lpstat -v");
    EXPECT_NE(devices.out.find("device for QL-800: "), std::string::npos) << devices.out;
    EXPECT_NE(devices.out.find("/dev/null"), std::string::npos) << devices.out;
    auto state = run(env + "lpstat -p QL-800 -a");
    EXPECT_NE(state.out.find("QL-800 accepting requests"), std::string::npos) << state.out;
    EXPECT_NE(state.out.find("enabled"), std::string::npos) << state.out;
    auto options = run(env + "lpoptions -p QL-800");
    EXPECT_NE(options.out.find("23x23"), std::string::npos) << options.out;
}
