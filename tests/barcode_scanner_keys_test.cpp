#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "support/log_capture.hpp"
#include "tasks/barcode_scanner/barcode_scanner.hpp"

using pellion::tasks::barcode_scanner::convert;

namespace {

const std::string warn_prefix = "WARN|pellion::tasks::barcode_scanner|Unrecognized key: ";

// The whole key map: unshifted US layout, braces on the bracket keys.
const std::map<std::uint16_t, char> key_map = {
    {KEY_1, '1'},           {KEY_2, '2'},          {KEY_3, '3'},     {KEY_4, '4'},
    {KEY_5, '5'},           {KEY_6, '6'},          {KEY_7, '7'},     {KEY_8, '8'},
    {KEY_9, '9'},           {KEY_0, '0'},          {KEY_MINUS, '-'}, {KEY_EQUAL, '='},
    {KEY_TAB, '\t'},        {KEY_Q, 'q'},          {KEY_W, 'w'},     {KEY_E, 'e'},
    {KEY_R, 'r'},           {KEY_T, 't'},          {KEY_Y, 'y'},     {KEY_U, 'u'},
    {KEY_I, 'i'},           {KEY_O, 'o'},          {KEY_P, 'p'},     {KEY_LEFTBRACE, '{'},
    {KEY_RIGHTBRACE, '}'},  {KEY_ENTER, '\n'},     {KEY_A, 'a'},     {KEY_S, 's'},
    {KEY_D, 'd'},           {KEY_F, 'f'},          {KEY_G, 'g'},     {KEY_H, 'h'},
    {KEY_J, 'j'},           {KEY_K, 'k'},          {KEY_L, 'l'},     {KEY_SEMICOLON, ';'},
    {KEY_APOSTROPHE, '\''}, {KEY_BACKSLASH, '\\'}, {KEY_Z, 'z'},     {KEY_X, 'x'},
    {KEY_C, 'c'},           {KEY_V, 'v'},          {KEY_B, 'b'},     {KEY_N, 'n'},
    {KEY_M, 'm'},           {KEY_COMMA, ','},      {KEY_DOT, '.'},   {KEY_SLASH, '/'},
};

}  // namespace

TEST(Convert, EveryKeyCode) {
    pellion::testing::LogCapture logs;
    for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
        const auto code = static_cast<std::uint16_t>(c);
        logs->clear();
        std::optional<char> got = pellion::tasks::barcode_scanner::convert(code);
        auto lines = logs->lines();
        if (auto it = key_map.find(code); it != key_map.end()) {
            EXPECT_EQ(got, it->second) << "code " << c;
            EXPECT_TRUE(lines.empty()) << "code " << c;
        } else if (code == KEY_LEFTSHIFT) {
            EXPECT_EQ(got, std::nullopt);
            EXPECT_TRUE(lines.empty()) << "left shift is silent";
        } else {
            EXPECT_EQ(got, std::nullopt) << "code " << c;
            ASSERT_EQ(lines.size(), 1u) << "code " << c;
            EXPECT_TRUE(lines[0].starts_with(warn_prefix)) << lines[0];
        }
    }
}

TEST(Convert, WarningNamesTheKey) {
    struct Case {
        std::uint16_t code;
        std::string name;
    };
    const Case cases[] = {
        {KEY_RESERVED, "KEY_RESERVED"},
        {KEY_ESC, "KEY_ESC"},
        {KEY_BACKSPACE, "KEY_BACKSPACE"},
        {KEY_LEFTCTRL, "KEY_LEFTCTRL"},
        {KEY_GRAVE, "KEY_GRAVE"},
        {KEY_RIGHTSHIFT, "KEY_RIGHTSHIFT"},
        {KEY_KPENTER, "KEY_KPENTER"},
        {KEY_KP7, "KEY_KP7"},
        {KEY_CAPSLOCK, "KEY_CAPSLOCK"},
        {KEY_SPACE, "KEY_SPACE"},
        {0x2ff, "KEY_MAX"},
        {0x300, "768"},
        {0xFFFF, "65535"},
    };
    for (const auto& c : cases) {
        pellion::testing::LogCapture logs;
        EXPECT_EQ(pellion::tasks::barcode_scanner::convert(c.code), std::nullopt);
        EXPECT_EQ(logs->lines(), std::vector<std::string>{warn_prefix + c.name}) << c.code;
    }
}
