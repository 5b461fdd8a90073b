#include "gui/images.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <stb_image.h>

#include "core/log.hpp"

extern "C" {
extern const unsigned char pellion_asset_jewelery[];
extern const std::size_t pellion_asset_jewelery_size;
extern const unsigned char pellion_asset_usb_drive[];
extern const std::size_t pellion_asset_usb_drive_size;
extern const unsigned char pellion_asset_no_battery[];
extern const std::size_t pellion_asset_no_battery_size;
extern const unsigned char pellion_asset_small_battery[];
extern const std::size_t pellion_asset_small_battery_size;
extern const unsigned char pellion_asset_battery[];
extern const std::size_t pellion_asset_battery_size;
}

namespace pellion::gui {
namespace {

constexpr auto kTarget = "pellion::gui::images";

struct Picture {
    std::string_view uri;
    const unsigned char* bytes;
    const std::size_t* size;
};

const std::array<Picture, 5> kPictures{{
    {tabs::kRingPicture, pellion_asset_jewelery, &pellion_asset_jewelery_size},
    {tabs::kUsbDrivePicture, pellion_asset_usb_drive, &pellion_asset_usb_drive_size},
    {tabs::kNoBatteryPicture, pellion_asset_no_battery, &pellion_asset_no_battery_size},
    {tabs::kSmallBatteryPicture, pellion_asset_small_battery, &pellion_asset_small_battery_size},
    {tabs::kBatteryPicture, pellion_asset_battery, &pellion_asset_battery_size},
}};

constexpr std::array<std::string_view, 5> kIdentifiers{
    tabs::kRingPicture, tabs::kUsbDrivePicture, tabs::kNoBatteryPicture, tabs::kSmallBatteryPicture,
    tabs::kBatteryPicture};

// Mipmapped, so the large USB-drive picture stays smooth at 64 points.
GLuint upload(const DecodedImage& image) {
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return texture;
}

}  // namespace

std::span<const unsigned char> embedded_picture(std::string_view uri) {
    for (const Picture& picture : kPictures) {
        if (picture.uri == uri) return {picture.bytes, *picture.size};
    }
    return {};
}

std::span<const std::string_view> picture_identifiers() {
    return kIdentifiers;
}

Result<DecodedImage> decode_image(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return fail("Decoding image: no bytes");
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return fail("Decoding image: too large");
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                              &channels, 4),
        &stbi_image_free);
    if (!pixels) return fail("Decoding image", Error(stbi_failure_reason()));
    DecodedImage image{width, height, {}};
    image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return image;
}

TextureImages::~TextureImages() {
    for (const auto& [uri, texture] : textures_) {
        if (texture != 0) glDeleteTextures(1, &texture);
    }
}

ImTextureID TextureImages::texture(std::string_view uri) {
    auto known = textures_.find(uri);
    if (known == textures_.end()) {
        GLuint texture = 0;
        const auto bytes = embedded_picture(uri);
        if (bytes.empty()) {
            LOG_WARN(kTarget, "No picture is registered as '{}'", uri);
        } else if (auto image = decode_image(bytes); !image) {
            LOG_WARN(kTarget, "Loading picture '{}': {}", uri, image.error());
        } else {
            texture = upload(*image);
        }
        known = textures_.emplace(std::string(uri), texture).first;
    }
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(known->second));
}

}  // namespace pellion::gui
