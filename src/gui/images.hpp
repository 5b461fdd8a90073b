#pragma once

// The home tab's pictures: PNG bytes carried inside the program, decoded and uploaded as
// OpenGL textures on first use.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tabs/home_view.hpp"

namespace pellion::gui {

// The PNG bytes registered under a picture identifier; empty when none is.
std::span<const unsigned char> embedded_picture(std::string_view uri);

// Every registered picture identifier.
std::span<const std::string_view> picture_identifiers();

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // 8 bits per channel, rows top to bottom
};

// Decodes an image file to 8-bit RGBA.
Result<DecodedImage> decode_image(std::span<const unsigned char> bytes);

// Needs a current OpenGL context whenever a texture is made or the source is destroyed.
class TextureImages final : public tabs::ImageSource {
  public:
    TextureImages() = default;
    ~TextureImages() override;
    TextureImages(const TextureImages&) = delete;
    TextureImages& operator=(const TextureImages&) = delete;

    // A null texture, logged once, for an identifier without a usable picture.
    ImTextureID texture(std::string_view uri) override;

  private:
    std::map<std::string, unsigned int, std::less<>> textures_;  // 0 where loading failed
};

}  // namespace pellion::gui
