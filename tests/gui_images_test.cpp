// The pictures carried inside the program: registered under their identifiers, decodable, and
// uploaded as textures once per picture.

#include <cstdlib>
#include <string>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "gui/images.hpp"
#include "support/log_capture.hpp"

namespace pellion::gui {
namespace {

// The pictures are square, so one number stands for both width and height.
struct Expected {
    std::string_view uri;
    int pixels;
};

TEST(EmbeddedPictures, EachDecodesToTransparentRgbaOfItsSize) {
    const Expected pictures[] = {{tabs::kRingPicture, 64},
                                 {tabs::kUsbDrivePicture, 512},
                                 {tabs::kNoBatteryPicture, 64},
                                 {tabs::kSmallBatteryPicture, 64},
                                 {tabs::kBatteryPicture, 64}};
    // Comparing the counts makes a newly embedded picture fail here until it is added to the
    // table.
    ASSERT_EQ(embedded_pictures().size(), std::size(pictures));
    for (const Expected& expected : pictures) {
        SCOPED_TRACE(std::string(expected.uri));
        const auto bytes = embedded_picture(expected.uri);
        ASSERT_GT(bytes.size(), 8u);
        // 8-bit RGBA in the file itself: IHDR bit depth 8, colour type 6.
        ASSERT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
        // In a PNG the 8-byte signature is followed by the header chunk's length (4), type (4),
        // width (4) and height (4), which puts the bit depth at byte 24 and the colour type at
        // byte 25.
        EXPECT_EQ(bytes[24], 8);
        EXPECT_EQ(bytes[25], 6);

        auto image = decode_image(bytes);
        ASSERT_TRUE(image) << image.error().one_line();
        EXPECT_EQ(image->width, expected.pixels);
        EXPECT_EQ(image->height, expected.pixels);
        // Four bytes to a pixel: a 64-pixel picture gives 64 × 64 × 4 = 16,384 bytes.
        ASSERT_EQ(image->rgba.size(), std::size_t(expected.pixels * expected.pixels * 4));
        // A line drawing: the corner is see-through and some pixels are fully drawn.
        EXPECT_EQ(image->rgba[3], 0);
        bool opaque = false;
        // Alpha is the last of each pixel's four bytes, so the loop starts at 3 and steps by 4.
        for (std::size_t i = 3; i < image->rgba.size(); i += 4) opaque |= image->rgba[i] == 255;
        EXPECT_TRUE(opaque);
    }
}

TEST(EmbeddedPictures, UnknownIdentifierAndBrokenBytes) {
    EXPECT_TRUE(embedded_picture("bytes://../../assets/missing.png").empty());
    EXPECT_TRUE(embedded_picture("jewelery.png").empty());
    // Starts like a PNG but goes wrong at the fifth byte, and at seven bytes it is shorter than
    // the signature itself.
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(decode_image(junk));
    EXPECT_FALSE(decode_image({}));
}

// Needs a display (Xvfb will do); skipped without one.
TEST(TextureImages, UploadsEachPictureOnceAndWarnsOnceForAnUnknownOne) {
    // The variable is tested first, so GLFW is not even started without a display.
    if (!std::getenv("DISPLAY") || !glfwInit()) GTEST_SKIP() << "no display";
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(64, 64, "images", nullptr, nullptr);
    // GLFW is already running at this point, so it has to be shut down before the test is skipped.
    if (!window) {
        glfwTerminate();
        GTEST_SKIP() << "no OpenGL 3.3 context";
    }
    glfwMakeContextCurrent(window);
    {
        // The inner block ends the images while the OpenGL context is still current, before the
        // window goes. The log capture is declared first and so outlives them.
        testing::LogCapture logs;
        TextureImages images;
        for (const EmbeddedPicture& picture : embedded_pictures()) {
            const std::string_view uri = picture.uri;
            const ImTextureID first = images.texture(uri);
            EXPECT_NE(first, nullptr) << uri;
            // The same id on the second request shows that the picture was kept rather than
            // uploaded again.
            EXPECT_EQ(images.texture(uri), first) << uri;
        }
        EXPECT_NE(images.texture(tabs::kRingPicture), images.texture(tabs::kBatteryPicture));
        EXPECT_EQ(images.texture("bytes://nothing.png"), nullptr);
        // Asked for a second time on purpose: the log must still hold a single warning.
        EXPECT_EQ(images.texture("bytes://nothing.png"), nullptr);
        EXPECT_EQ(
            logs->lines(),
            std::vector<std::string>{
                "WARN|pellion::gui::images|No picture is registered as 'bytes://nothing.png'"});
    }
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace
}  // namespace pellion::gui
