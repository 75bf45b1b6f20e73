#pragma once
// Small JPEG previews of image files. Any thread; one call decodes one file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::image_preview {

class Previewer {
public:
    virtual ~Previewer() = default;
    // The image scaled (never up) so that its longer side is at most `longest_side` pixels, as JPEG
    // bytes; nothing when the file is not an image this machine can decode.
    virtual std::optional<std::string> jpeg(const std::filesystem::path& source, int longest_side) = 0;
};

// The system's, on GdkPixbuf's loaders.
std::shared_ptr<Previewer> system_previewer();

}  // namespace platform::image_preview
