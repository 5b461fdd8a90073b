#include "gui/images.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <stb_image.h>

#include "core/log.hpp"

namespace pellion::gui {
namespace {

constexpr auto kLogTarget = "pellion::gui::images";

// Mipmapped, so the large USB-drive picture stays smooth at 64 points.
GLuint upload(const DecodedImage& image) {
    // The current binding is remembered and put back at the end, so an upload in the middle of
    // other drawing does not change which texture that code has bound.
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
    // Zero takes the row stride from the image width, matching decoded rows that lie back to back.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    // The minifying filter reads the smaller levels; without them the texture would be incomplete
    // and not sample properly.
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return texture;
}

}  // namespace

std::span<const unsigned char> embedded_picture(std::string_view uri) {
    for (const EmbeddedPicture& picture : embedded_pictures()) {
        if (picture.uri == uri) return picture.bytes;
    }
    return {};
}

core::Result<DecodedImage> decode_image(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return core::fail("Decoding image: no bytes");
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return core::fail("Decoding image: too large");
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                              &channels, 4),
        &stbi_image_free);
    if (!pixels) return core::fail("Decoding image", core::Error(stbi_failure_reason()));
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
            LOG_WARN(kLogTarget, "No picture is registered as '{}'", uri);
        } else if (auto image = decode_image(bytes); !image) {
            LOG_WARN(kLogTarget, "Loading picture '{}': {}", uri, image.error());
        } else {
            texture = upload(*image);
        }
        known = textures_.emplace(std::string(uri), texture).first;
    }
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(known->second));
}

}  // namespace pellion::gui
