/*
 * Makes test pictures with libvips and measures encoded ones, so tests can compare sizes, bands
 * and mean colours instead of raw bytes. Most makers start from one gradient, adjust its bands and
 * save it to a file or return it as a string. The measuring functions share look_of, which picks a
 * loader from the bytes, decodes them and averages the bands. Both sides start libvips on demand
 * through ensure, so callers need no setup.
 */
#include "pictures.hpp"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vips/vips8>

namespace drelt::app::test {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// The static is initialised once, even with several threads. A failed start is remembered, so
// later calls throw too.
void ensure() {
    static const bool ok = VIPS_INIT("drelt-tests") == 0;
    if (!ok) throw std::runtime_error("libvips did not start");
}

// Red follows x, green follows y, blue stays at 128.
VImage gradient(int width, int height) {
    ensure();
    VImage xy = VImage::xyz(width, height);
    // Stretches x from 0..width-1 to 0..255: at width 52 the factor is 5, so x = 10 gives 50. The
    // max avoids dividing by zero for a picture one pixel wide.
    VImage r = (xy[0] * (255.0 / std::max(1, width - 1))).cast(VIPS_FORMAT_UCHAR);
    VImage g = (xy[1] * (255.0 / std::max(1, height - 1))).cast(VIPS_FORMAT_UCHAR);
    VImage b = (VImage::black(width, height) + 128).cast(VIPS_FORMAT_UCHAR);
    return r.bandjoin(g).bandjoin(b).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes over the caller's reference: the bytes are copied out before the unref, and the blob must
// not be used afterwards.
std::string blob_bytes(VipsBlob* blob) {
    std::size_t n = 0;
    const void* data = vips_blob_get(blob, &n);
    std::string out(static_cast<const char*>(data), n);
    vips_area_unref(VIPS_AREA(blob));
    return out;
}

}  // namespace

void make_jpeg(const fs::path& file, int width, int height, int orientation) {
    VImage img = gradient(width, height).copy();
    // Only the tag is written and the pixels stay unrotated, so a reader that ignores it sees the
    // picture as stored.
    if (orientation) img.set("orientation", orientation);
    img.jpegsave(file.c_str(), VImage::option()->set("Q", 90));
}

void make_png(const fs::path& file, int width, int height, bool alpha) {
    VImage img = gradient(width, height);
    if (alpha)
        img = img.bandjoin(255).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    img.pngsave(file.c_str());
}

std::string make_webp_with_alpha(int width, int height, bool half_transparent_pixel) {
    // Drawing changes pixels in place, so the lazy pipeline is first rendered into memory of its
    // own.
    VImage img = gradient(width, height).bandjoin(255).copy_memory();
    if (half_transparent_pixel) img.draw_rect({255, 0, 0, 128}, 0, 0, 1, 1);
    img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Lossless, so that the single pixel's values are not altered by compression.
    return blob_bytes(img.webpsave_buffer(VImage::option()->set("lossless", true)));
}

std::string make_webp(int width, int height) {
    return blob_bytes(gradient(width, height).webpsave_buffer(VImage::option()->set("Q", 90)));
}

void make_bands_png(const fs::path& file, int width, int height, int x0, int x1) {
    ensure();
    VImage x = VImage::xyz(width, height)[0];
    // Comparisons yield 255 or 0 per pixel, so the mask serves directly as the green band. With x0
    // = 10 and x1 = 20, columns 10 to 19 are green and column 20 is red again.
    VImage inside = (x >= x0) & (x < x1);  // 255 inside the middle band
    VImage red = (255 - inside).cast(VIPS_FORMAT_UCHAR);
    VImage green = inside.cast(VIPS_FORMAT_UCHAR);
    VImage blue = VImage::black(width, height).cast(VIPS_FORMAT_UCHAR);
    red.bandjoin(green)
        .bandjoin(blue)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(file.c_str());
}

// Saving goes through libvips's ImageMagick support, which a build may lack. The result is then
// nullopt, not an exception.
std::optional<std::string> make_bmp(int width, int height) {
    try {
        return blob_bytes(gradient(width, height).magicksave_buffer(VImage::option()->set("format", "bmp")));
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

void make_blank_png16(const fs::path& file, int width, int height) {
    ensure();
    // All four bands are zero, alpha included, so the picture is also fully transparent.
    VImage::black(width, height, VImage::option()->set("bands", 4))
        .cast(VIPS_FORMAT_USHORT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
        .pngsave(file.c_str(), VImage::option()->set("compression", 1)->set("bitdepth", 16));
}

namespace {

// The picture's size, bands, loader and mean colour, of the whole or (with an area) of that part alone.
struct Area {
    int left, top, width, height;
};

// Gives nullopt when no loader recognises the bytes or libvips reports an error, such as an area
// reaching outside the picture.
std::optional<Look> look_of(const std::string& bytes, std::optional<Area> area) {
    ensure();
    try {
        const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
        if (!loader) return std::nullopt;
        VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        if (area) img = img.extract_area(area->left, area->top, area->width, area->height);
        Look look{img.width(), img.height(), img.bands(), loader};
        // With fewer than three bands the averages stay at 0, which doesn't mean the picture is
        // black.
        if (img.bands() >= 3) {
            look.red = img[0].avg();
            look.green = img[1].avg();
            look.blue = img[2].avg();
        }
        return look;
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Look> look_at(const std::string& bytes) {
    return look_of(bytes, std::nullopt);
}

std::optional<Look> look_at_area(const std::string& bytes, int left, int top, int width, int height) {
    return look_of(bytes, Area{left, top, width, height});
}

std::optional<Look> look_at_file(const fs::path& file) {
    return look_at(read_bytes(file));
}

// For "data:image/png;base64,AAAA" the marker is at 14, so the type is the 9 characters from 5,
// "image/png", and decoding starts at 22. The type is left untouched when the text is refused.
std::string data_url_bytes(const std::string& url, std::string* type) {
    if (url.rfind("data:", 0) != 0) return {};
    auto marker = url.find(";base64,");
    if (marker == std::string::npos) return {};
    if (type) *type = url.substr(5, marker - 5);
    gsize n = 0;
    guchar* raw = g_base64_decode(url.c_str() + marker + 8, &n);
    // Built with the decoded length because picture data can contain zero bytes.
    std::string out(reinterpret_cast<char*>(raw), n);
    g_free(raw);
    return out;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace drelt::app::test
