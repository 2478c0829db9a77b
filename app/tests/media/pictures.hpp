#pragma once
// Pictures made at test time, and a look at what the code under test wrote.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace drelt::app::test {

// A picture of the given size with a left-to-right gradient, so scaling shows.
// orientation: the EXIF orientation written with a JPEG (0: none).
void make_jpeg(const std::filesystem::path& file, int width, int height, int orientation = 0);
void make_png(const std::filesystem::path& file, int width, int height, bool alpha = false);
// A WebP with an alpha band; with one half-transparent pixel, or fully opaque.
std::string make_webp_with_alpha(int width, int height, bool half_transparent_pixel);
std::string make_webp(int width, int height);
// Three column bands: red up to x0, green from x0 to x1, red after.
void make_bands_png(const std::filesystem::path& file, int width, int height, int x0, int x1);
std::optional<std::string> make_bmp(int width, int height);
// A black RGBA picture at 16 bits per band.
void make_blank_png16(const std::filesystem::path& file, int width, int height);

struct Look {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::string loader;                   // "jpegload_buffer", "webpload_buffer", ...
    double red = 0, green = 0, blue = 0;  // band averages
};
std::optional<Look> look_at(const std::string& bytes);
std::optional<Look> look_at_file(const std::filesystem::path& file);
// The same for one rectangle of the decoded picture (as stored: no orientation applied).
std::optional<Look> look_at_area(const std::string& bytes, int left, int top, int width, int height);
// The bytes of a data URL; empty when the text is not one.
std::string data_url_bytes(const std::string& url, std::string* type = nullptr);

std::string read_bytes(const std::filesystem::path& file);

}  // namespace drelt::app::test
