// The queue set-up script against a private print server, with a file device standing in for
// the printer's USB connection.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/private_cupsd.hpp"

namespace {

struct Output {
    int status;
    std::string text;
};

Output run(const std::string& command) {
    Output out{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out.text += buffer;
    int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace

TEST(SetupQueue, CreatesTheQueueIdempotentlyAndExplainsAMissingPrinter) {
    pellion::testing::PrivateCupsd cupsd(false);
    const std::string env = "CUPS_SERVER=" + cupsd.socket_path().string() + " ";
    const std::string script = std::string(PELLION_SOURCE_DIR) + "/deploy/pellion-setup-queue";

    auto missing = run(env + script);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.text.find("No Brother QL-800 found on USB"), std::string::npos)
        << missing.text;
    EXPECT_NE(run(env + "lpstat -p QL-800").status, 0);

    for (int i = 0; i < 2; ++i) {
        auto created = run(env + script + " --device-uri file:///dev/null");
        ASSERT_EQ(created.status, 0) << created.text;
    }
    auto devices = run(env + "lpstat -v");
    EXPECT_NE(devices.text.find("device for QL-800: "), std::string::npos) << devices.text;
    EXPECT_NE(devices.text.find("/dev/null"), std::string::npos) << devices.text;
    auto state = run(env + "lpstat -p QL-800 -a");
    EXPECT_NE(state.text.find("QL-800 accepting requests"), std::string::npos) << state.text;
    EXPECT_NE(state.text.find("enabled"), std::string::npos) << state.text;
    auto options = run(env + "lpoptions -p QL-800");
    EXPECT_NE(options.text.find("23x23"), std::string::npos) << options.text;
}
