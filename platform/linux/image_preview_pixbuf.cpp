#include "platform/image_preview.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace platform::image_preview {
namespace {

class PixbufPreviewer : public Previewer {
public:
    std::optional<std::string> jpeg(const std::filesystem::path& source, int longest_side) override {
        int width = 0;
        int height = 0;
        if (!gdk_pixbuf_get_file_info(source.c_str(), &width, &height) || width <= 0 || height <= 0)
            return std::nullopt;
        GError* error = nullptr;
        // Scaled while loading, so that a large image never lives here at full size when its loader can
        // decode at a smaller scale.
        GdkPixbuf* image =
            width <= longest_side && height <= longest_side
                ? gdk_pixbuf_new_from_file(source.c_str(), &error)
                : gdk_pixbuf_new_from_file_at_scale(source.c_str(), longest_side, longest_side, TRUE, &error);
        if (!image) {
            g_clear_error(&error);
            return std::nullopt;
        }
        // JPEG has no alpha: flatten onto white first, as a viewer would show it.
        GdkPixbuf* flat = image;
        if (gdk_pixbuf_get_has_alpha(image)) {
            int w = gdk_pixbuf_get_width(image);
            int h = gdk_pixbuf_get_height(image);
            flat = gdk_pixbuf_composite_color_simple(image, w, h, GDK_INTERP_NEAREST, 255, 8, 0xFFFFFF, 0xFFFFFF);
        }
        gchar* buffer = nullptr;
        gsize size = 0;
        bool saved = flat && gdk_pixbuf_save_to_buffer(flat, &buffer, &size, "jpeg", &error, "quality", "85", nullptr);
        g_clear_error(&error);
        std::optional<std::string> out;
        if (saved && size > 0) out = std::string(buffer, size);
        g_free(buffer);
        if (flat && flat != image) g_object_unref(flat);
        g_object_unref(image);
        return out;
    }
};

}  // namespace

std::shared_ptr<Previewer> system_previewer() { return std::make_shared<PixbufPreviewer>(); }

}  // namespace platform::image_preview
