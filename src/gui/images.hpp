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

// A picture carried inside the program, under the identifier the home tab asks for:
// "bytes://../../assets/" and its file name.
struct EmbeddedPicture {
    std::string_view uri;
    std::span<const unsigned char> bytes;
};

// Every picture in assets/, in file-name order; the table is generated at build time.
std::span<const EmbeddedPicture> embedded_pictures();

// The PNG bytes registered under a picture identifier; empty when none is.
std::span<const unsigned char> embedded_picture(std::string_view uri);

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // 8 bits per channel, rows top to bottom
};

// Decodes an image file to 8-bit RGBA.
core::Result<DecodedImage> decode_image(std::span<const unsigned char> bytes);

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
