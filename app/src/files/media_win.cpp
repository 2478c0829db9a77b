// Picture preparation on libvips, and the small path and file helpers of the attachment commands.
#include "files/media_win.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vips/vips8>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/media/media.hpp"

namespace drelt::app::media_win {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// --- libvips ----------------------------------------------------------------------------------------

bool vips_ready() {
    // A function-local static is initialised once even when several threads arrive together, and a
    // failed start is remembered: later calls return false without trying again.
    static const bool ready = [] {
        if (VIPS_INIT("drelt") != 0) return false;
        vips_cache_set_max(0);  // every operation decodes its picture once; nothing to reuse
        return true;
    }();
    return ready;
}

// Owns one reference to a libvips blob and drops it at the end of the scope. The save calls return
// such a reference, and bytes() copies the data out before it goes.
struct Blob {
    VipsBlob* blob = nullptr;
    ~Blob() {
        if (blob) vips_area_unref(VIPS_AREA(blob));
    }
    std::string bytes() const {
        std::size_t n = 0;
        const void* data = vips_blob_get(blob, &n);
        return std::string(static_cast<const char*>(data), n);
    }
};

// By default libvips fills the missing part of a cut-off file and goes on; with this option the
// decode fails instead. The loaders are lazy, so that error may surface only when the pixels are
// pulled, for example inside an encoder.
vips::VOption* load_options() {
    return VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
}

// Only the formats the program reads, each by its own loader: no loader is picked by guessing.
std::optional<VImage> load_file(const fs::path& path, PictureFormat format) {
    const char* name = path.c_str();
    switch (format) {
        case PictureFormat::png:
            return VImage::pngload(name, load_options());
        case PictureFormat::jpeg:
            return VImage::jpegload(name, load_options());
        case PictureFormat::gif:
            return VImage::gifload(name, load_options());
        case PictureFormat::webp:
            return VImage::webpload(name, load_options());
        // BMP goes through the ImageMagick loader. In a libvips built without it the call throws
        // VError, which the callers turn into "no picture".
        case PictureFormat::bmp:
            return VImage::magickload(name, load_options());
        default:
            return std::nullopt;
    }
}

// The in-memory twin of load_file. A format added to one belongs in the other and in decodes(),
// which is asked before either is called.
std::optional<VImage> load_bytes(VipsBlob* blob, PictureFormat format) {
    switch (format) {
        case PictureFormat::png:
            return VImage::pngload_buffer(blob, load_options());
        case PictureFormat::jpeg:
            return VImage::jpegload_buffer(blob, load_options());
        case PictureFormat::gif:
            return VImage::gifload_buffer(blob, load_options());
        case PictureFormat::webp:
            return VImage::webpload_buffer(blob, load_options());
        case PictureFormat::bmp:
            return VImage::magickload_buffer(blob, load_options());
        default:
            return std::nullopt;
    }
}

// Sixteen bytes cover the furthest check of format_from_signature, which ends at byte 12. The flag
// tells an empty file (readable, no bytes) from one that could not be opened or read, since both
// return an empty vector.
std::vector<std::uint8_t> leading_bytes(const fs::path& path, bool* readable = nullptr) {
    std::vector<std::uint8_t> out(16);
    std::ifstream in(path, std::ios::binary);
    if (readable) *readable = static_cast<bool>(in);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (in.bad()) {
        if (readable) *readable = false;
        return {};
    }
    // A file shorter than 16 bytes sets the end and fail bits but not bad, so it gets here and is
    // cut to what was really read.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// The content wins over the name: PNG bytes in "a.jpg" give png. The extension decides only when
// the signature is unknown, which includes a file that could not be read.
std::optional<PictureFormat> file_format(const fs::path& path) {
    auto format = format_from_signature(leading_bytes(path));
    return format ? format : format_from_extension(path);
}

// Measures the decoded picture in its own band count and sample size, before the conversion to 8
// bits: 4 bands of 16 bits count 8 bytes a pixel.
bool fits_limit(const VImage& img) {
    return within_decode_limit(
        {static_cast<std::uint32_t>(img.width()), static_cast<std::uint32_t>(img.height())},
        static_cast<unsigned>(img.bands()), static_cast<unsigned>(vips_format_sizeof(img.format())));
}

// 8-bit sRGB, with its alpha when it has one: the layout every encoder here takes.
VImage to_srgb8(VImage img) {
    if (img.interpretation() != VIPS_INTERPRETATION_sRGB) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    return img;
}

std::optional<VImage> finish_decode(VImage img, bool orient) {
    // At this point the loader has given the dimensions but the pixels are not yet asked for, so
    // an oversized picture is refused before its full decode.
    if (!fits_limit(img)) return std::nullopt;
    // The encoders strip metadata, the orientation tag included, so a picture that should be seen
    // upright has to be turned here, in its pixels.
    if (orient) {
        try {
            img = img.autorot();
        } catch (const vips::VError&) {
            // an unreadable orientation: the picture as stored
        }
    }
    return to_srgb8(img);
}

// Decodes, orients and normalises; nothing on any failure.
std::optional<VImage> open_picture(const fs::path& path, bool orient = true) {
    if (!vips_ready()) return std::nullopt;
    auto format = file_format(path);
    if (!format || !decodes(*format)) return std::nullopt;
    try {
        auto img = load_file(path, *format);
        if (!img) return std::nullopt;
        return finish_decode(*img, orient);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

// The blob borrows the bytes: every caller finishes with the picture before they go.
std::optional<VImage> decode_picture(VipsBlob* blob, std::span<const std::uint8_t> bytes, bool orient) {
    auto format = format_from_signature(bytes);
    if (!format || !decodes(*format)) return std::nullopt;
    try {
        auto img = load_bytes(blob, *format);
        if (!img) return std::nullopt;
        return finish_decode(*img, orient);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

Size size_of(const VImage& img) {
    return {static_cast<std::uint32_t>(img.width()), static_cast<std::uint32_t>(img.height())};
}

// Exactly the target size with the kernel; alpha premultiplied so transparent pixels do not bleed.
VImage resize_to(VImage img, Size target, VipsKernel kernel) {
    if (size_of(img) == target) return img;
    const bool alpha = img.has_alpha();
    if (alpha) img = img.premultiply();
    double hs = static_cast<double>(target.width) / img.width();
    double vs = static_cast<double>(target.height) / img.height();
    // No box pre-shrink: the whole reduction goes through the named kernel.
    img = img.resize(hs, VImage::option()->set("vscale", vs)->set("kernel", kernel)->set("gap", 0.0));
    if (size_of(img) != target)  // a rounding difference of a pixel
        img = img.embed(0, 0, static_cast<int>(target.width), static_cast<int>(target.height),
                        VImage::option()->set("extend", VIPS_EXTEND_COPY));
    // Premultiplying turns the samples into floats; the cast brings back the 8 bits that to_srgb8
    // had set up.
    if (alpha) img = img.unpremultiply().cast(VIPS_FORMAT_UCHAR);
    return img;
}

std::optional<std::string> encode_webp(const VImage& img, int quality) {
    try {
        Blob out{img.webpsave_buffer(VImage::option()->set("Q", quality)->set("strip", true))};
        return out.bytes();
    } catch (const vips::VError&) {
        return std::nullopt;  // libwebp refuses sides over 16383
    }
}

std::optional<std::string> encode_jpeg(VImage img, int quality) {
    try {
        // JPEG has no alpha. After to_srgb8 four bands mean RGB with alpha, and the first three
        // are taken as they are, so colours stored under transparent pixels become visible.
        if (img.bands() == 4)
            img = img.extract_band(0, VImage::option()->set("n", 3));  // dropped, not blended
        Blob out{img.jpegsave_buffer(VImage::option()->set("Q", quality)->set("strip", true))};
        return out.bytes();
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::optional<std::string> encode_png(const VImage& img) {
    try {
        Blob out{img.pngsave_buffer(VImage::option()->set("strip", true))};
        return out.bytes();
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

// The shared frame for operations on bytes: decode, run work, turn a libvips error into nullopt.
// The return type is that of work, so work must return an optional. It must also return finished
// data and not a VImage, since a lazy image would still read from bytes the caller may free.
template <typename Work>
auto with_bytes(std::span<const std::uint8_t> bytes, bool orient, Work work)
    -> decltype(work(std::declval<VImage>())) {
    if (!vips_ready()) return std::nullopt;
    // A null free function means the bytes are borrowed, not copied. blob is declared before img,
    // so it is released after the picture that reads from it.
    Blob blob{vips_blob_new(nullptr, bytes.data(), bytes.size())};
    auto img = decode_picture(blob.blob, bytes, orient);
    if (!img) return std::nullopt;
    try {
        return work(*img);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::span<const std::uint8_t> as_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool sig(std::span<const std::uint8_t> b, std::size_t offset, std::string_view s) {
    return b.size() >= offset + s.size() && std::memcmp(b.data() + offset, s.data(), s.size()) == 0;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The text after the last "." of the last component; a component that begins with its only "." has none.
std::string extension_of(const fs::path& path) {
    std::string ext = path.filename().extension().string();
    return ext.empty() ? ext : lower_ascii(ext.substr(1));
}

// Shared by the whole process and atomic: two jobs started in the same millisecond still get
// different folder names.
std::atomic<std::uint64_t> g_job_counter{0};

}  // namespace

std::int64_t now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

namespace {

bool write_file(const fs::path& file, std::string_view bytes, std::string* cause) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, because buffered bytes may reach the disk only there; a full disk would
    // go unnoticed if the check came right after write.
    if (!out) {
        *cause = std::strerror(errno);
        return false;
    }
    return true;
}

bool is_white(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// --- picture formats -------------------------------------------------------------------------------------

std::optional<PictureFormat> format_from_signature(std::span<const std::uint8_t> b) {
    if (sig(b, 0, "\x89PNG\r\n\x1A\n")) return PictureFormat::png;
    if (sig(b, 0, "\xFF\xD8\xFF")) return PictureFormat::jpeg;
    if (sig(b, 0, "GIF89a") || sig(b, 0, "GIF87a")) return PictureFormat::gif;
    if (sig(b, 0, "RIFF") && sig(b, 8, "WEBP")) return PictureFormat::webp;
    // The length is given because these signatures contain a zero byte, at which a plain literal
    // would end: "MM" alone would then be enough to match.
    if (sig(b, 0, std::string_view("MM\0*", 4)) || sig(b, 0, std::string_view("II*\0", 4)))
        return PictureFormat::tiff;
    if (sig(b, 0, "DDS ")) return PictureFormat::dds;
    if (sig(b, 0, "BM")) return PictureFormat::bmp;
    // The first four bytes of this kind hold a box length, so the name is looked for at offset 4.
    // The two leading zeros are shared with ico, which is told apart by its third byte.
    if (sig(b, 0, std::string_view("\0\0", 2)) && sig(b, 4, "ftypavif")) return PictureFormat::avif;
    if (sig(b, 0, std::string_view("\0\0\x01\0", 4))) return PictureFormat::ico;
    if (sig(b, 0, "#?RADIANCE")) return PictureFormat::hdr;
    if (sig(b, 0, "\x76\x2F\x31\x01")) return PictureFormat::exr;
    if (sig(b, 0, "qoif")) return PictureFormat::qoi;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return PictureFormat::pnm;
    if (sig(b, 0, "farbfeld")) return PictureFormat::farbfeld;
    return std::nullopt;
}

// Accepts more kinds than decodes() allows; a format known by name still has to pass that check
// before a loader is tried. tga is found in this table alone, as format_from_signature has no
// entry for it.
std::optional<PictureFormat> format_from_extension(const fs::path& path) {
    static const std::pair<const char*, PictureFormat> table[] = {
        {"png", PictureFormat::png},     {"apng", PictureFormat::png},  {"jpg", PictureFormat::jpeg},
        {"jpeg", PictureFormat::jpeg},   {"jfif", PictureFormat::jpeg}, {"gif", PictureFormat::gif},
        {"webp", PictureFormat::webp},   {"tif", PictureFormat::tiff},  {"tiff", PictureFormat::tiff},
        {"dds", PictureFormat::dds},     {"bmp", PictureFormat::bmp},   {"ico", PictureFormat::ico},
        {"hdr", PictureFormat::hdr},     {"avif", PictureFormat::avif}, {"exr", PictureFormat::exr},
        {"qoi", PictureFormat::qoi},     {"pbm", PictureFormat::pnm},   {"pam", PictureFormat::pnm},
        {"ppm", PictureFormat::pnm},     {"pgm", PictureFormat::pnm},   {"pnm", PictureFormat::pnm},
        {"ff", PictureFormat::farbfeld}, {"tga", PictureFormat::tga},
    };
    std::string ext = extension_of(path);
    for (const auto& [name, format] : table)
        if (ext == name) return format;
    return std::nullopt;
}

// The switch has no default, so a compiler can warn when a new format is left out; the return
// after it covers a value outside the enum.
std::string media_type(PictureFormat format) {
    switch (format) {
        case PictureFormat::png:
            return "image/png";
        case PictureFormat::jpeg:
            return "image/jpeg";
        case PictureFormat::gif:
            return "image/gif";
        case PictureFormat::webp:
            return "image/webp";
        case PictureFormat::tiff:
            return "image/tiff";
        case PictureFormat::dds:
            return "image/vnd-ms.dds";
        case PictureFormat::bmp:
            return "image/bmp";
        case PictureFormat::ico:
            return "image/x-icon";
        case PictureFormat::hdr:
            return "image/vnd.radiance";
        case PictureFormat::avif:
            return "image/avif";
        case PictureFormat::exr:
            return "image/x-exr";
        case PictureFormat::qoi:
            return "image/x-qoi";
        case PictureFormat::pnm:
            return "image/x-portable-anymap";
        case PictureFormat::farbfeld:
            return "application/octet-stream";
        case PictureFormat::tga:
            return "image/x-targa";
    }
    return "application/octet-stream";
}

// The gate in front of load_file and load_bytes. Formats that answer false are still recognised
// and named by media_type, but are not opened as pictures.
bool decodes(PictureFormat format) {
    switch (format) {
        case PictureFormat::png:
        case PictureFormat::jpeg:
        case PictureFormat::gif:
        case PictureFormat::webp:
        case PictureFormat::bmp:
            return true;
        default:
            return false;
    }
}

// --- scaling rules --------------------------------------------------------------------------------------

namespace {
// A side never falls to zero: 10000x1 fitted into 320 has the ratio 0.032, the short side rounds
// to 0 and becomes 1.
std::uint32_t scaled_side(std::uint32_t side, double r) {
    double v = std::round(side * r);
    return v < 1 ? 1 : static_cast<std::uint32_t>(v);
}
}  // namespace

// Shrinks to fit a square of the given side and keeps the proportions; it never enlarges.
// 4000x3000 into 2560: the ratios are 0.64 and 0.853, the smaller wins, giving 2560x1920. A size
// with a zero side comes back unchanged, which also avoids the division by zero.
Size fit_into(Size size, std::uint32_t side) {
    side = std::max<std::uint32_t>(side, 1);
    if (std::max(size.width, size.height) <= side || size.width == 0 || size.height == 0) return size;
    double r = std::min(static_cast<double>(side) / size.width, static_cast<double>(side) / size.height);
    return {scaled_side(size.width, r), scaled_side(size.height, r)};
}

Size scale_by(Size size, double factor) {
    double x = std::min(factor, 1.0);
    // Written as a negation so that NaN counts as "no scaling": min keeps a NaN factor, and NaN <
    // 1 is false. A factor of 1 or more also leaves the size alone, while zero or less ends at
    // 1x1.
    if (!(x < 1)) return size;
    return {scaled_side(size.width, x), scaled_side(size.height, x)};
}

bool within_decode_limit(Size size, unsigned bands, unsigned bytes_per_band) {
    // The first cast makes the whole product 64-bit. 40000x40000 with 4 bands of one byte is 6.4
    // billion, more than 32 bits can hold. A picture exactly at the limit passes.
    return static_cast<std::uint64_t>(size.width) * size.height * bands * bytes_per_band <= max_decoded_bytes;
}

// --- picture operations --------------------------------------------------------------------------------

Result<Size, std::string> prepare_picture(const fs::path& source, const fs::path& dest) {
    auto img = open_picture(source);
    if (!img) return fail(std::string("не картинка"));
    std::optional<std::string> webp;
    Size size;
    try {
        VImage fitted = resize_to(*img, fit_into(size_of(*img), 2560), VIPS_KERNEL_CUBIC);
        size = size_of(fitted);
        // Decoding really happens here, when the encoder pulls the pixels. A file cut off in the
        // middle therefore ends with the "не сжалась" text, although its header opened well.
        webp = encode_webp(fitted, 80);
    } catch (const vips::VError&) {
    }
    if (!webp) return fail(std::string("картинка не сжалась"));
    std::string cause;
    if (!write_file(dest, *webp, &cause)) return fail("не записалась: " + cause);
    return size;
}

// The result depends on the factor alone, with no cap on the side: a picture over 16383 pixels
// wide at factor 1 yields nothing, because the WebP encoder refuses it.
std::optional<std::string> preview_url(const fs::path& path, double factor) {
    auto img = open_picture(path);
    if (!img) return std::nullopt;
    try {
        auto webp = encode_webp(resize_to(*img, scale_by(size_of(*img), factor), VIPS_KERNEL_LINEAR), 75);
        if (!webp) return std::nullopt;
        return core::lib::image_data_url(std::string_view(*webp));
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::optional<std::string> picture_webp(std::span<const std::uint8_t> bytes) {
    return with_bytes(bytes, true, [](VImage img) -> std::optional<std::string> {
        return encode_webp(resize_to(img, fit_into(size_of(img), 1280), VIPS_KERNEL_CUBIC), 80);
    });
}

std::optional<std::string> picture_url(std::span<const std::uint8_t> bytes) {
    auto webp = picture_webp(bytes);
    if (!webp) return std::nullopt;
    return core::lib::image_data_url(std::string_view(*webp));
}

// orient is false here, as in picture_size, so the thumbnail and the reported size both follow the
// sides as stored.
std::optional<std::string> small_jpeg(std::span<const std::uint8_t> bytes) {
    return with_bytes(bytes, false, [](VImage img) -> std::optional<std::string> {
        return encode_jpeg(resize_to(img, fit_into(size_of(img), 320), VIPS_KERNEL_CUBIC), 85);
    });
}

// The sides come from the header and no pixel is pulled, so an answer does not promise that the
// rest of the bytes is intact.
std::optional<Size> picture_size(std::span<const std::uint8_t> bytes) {
    return with_bytes(bytes, false, [](VImage img) -> std::optional<Size> { return size_of(img); });
}

std::optional<std::string> square_jpeg(const fs::path& path, std::uint32_t side) {
    auto img = open_picture(path);
    if (!img) return std::nullopt;
    try {
        int m = std::min(img->width(), img->height());
        // The largest centred square: for 4000x3000 m is 3000, the left edge is (4000 - 3000) / 2
        // = 500 and the top edge 0.
        VImage square = img->extract_area((img->width() - m) / 2, (img->height() - m) / 2, m, m);
        // Clamped to 1..m, so a side of 0 still gives one pixel and a small picture is not
        // enlarged: side 640 from a 200x300 picture gives 200x200.
        auto c = static_cast<std::uint32_t>(std::clamp<std::int64_t>(side, 1, m));
        return encode_jpeg(resize_to(square, {c, c}, VIPS_KERNEL_LANCZOS3), 90);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::optional<std::string> fit_picture(const fs::path& path, std::uint32_t side, int quality) {
    auto img = open_picture(path);
    if (!img) return std::nullopt;
    try {
        return encode_jpeg(resize_to(*img, fit_into(size_of(*img), side), VIPS_KERNEL_CUBIC), quality);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

// The regular-file test comes first, so a pipe or a device is not opened for its leading bytes.
// The size is the stored one, before any turning, and the decode limit is not applied because no
// pixels are read.
std::optional<Size> picture_header(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !vips_ready()) return std::nullopt;
    auto format = file_format(path);
    if (!format || !decodes(*format)) return std::nullopt;
    try {
        auto img = load_file(path, *format);  // lazy: only the header is read here
        if (!img) return std::nullopt;
        return size_of(*img);
    } catch (const vips::VError&) {
        return std::nullopt;
    }
}

std::string replace_extension(const std::string& name, const std::string& extension) {
    auto dot = name.rfind('.');
    // Only the last extension goes: "a.b.webp" with "png" gives "a.b.png". A name whose only dot
    // is the first character keeps all of it, so ".webp" becomes ".webp.png".
    std::string base = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return base + "." + extension;
}

// Turns WebP into PNG or JPEG and renames it to match. Other bytes, and WebP that fails to
// convert, come back untouched with their own name, so the caller always gets something to use.
NamedBytes from_webp(std::string bytes, std::string name) {
    // b looks into bytes, so bytes may be moved only after with_bytes has returned; the returns
    // below keep that order.
    auto b = as_span(bytes);
    if (b.size() < 12 || !sig(b, 0, "RIFF") || !sig(b, 8, "WEBP")) return {std::move(bytes), std::move(name)};
    auto converted =
        with_bytes(b, false, [](VImage img) -> std::optional<std::pair<std::string, const char*>> {
            // An alpha band alone does not call for PNG: its smallest value is looked up, and a
            // fully opaque picture (minimum 255) takes the JPEG way, where dropping alpha loses
            // nothing.
            if (img.has_alpha() && img.extract_band(img.bands() - 1).min() < 255) {
                auto png = encode_png(img);
                if (!png) return std::nullopt;
                return std::pair{std::move(*png), "png"};
            }
            auto jpeg = encode_jpeg(img, 92);
            if (!jpeg) return std::nullopt;
            return std::pair{std::move(*jpeg), "jpg"};
        });
    if (!converted) return {std::move(bytes), std::move(name)};
    return {std::move(converted->first), replace_extension(name, converted->second)};
}

// PNG bytes are checked and returned as they came, without encoding again; another decodable
// format is encoded as PNG. The size is set in both cases.
std::optional<ClipboardPicture> clipboard_png(std::string bytes) {
    const auto b = as_span(bytes);
    const bool png = format_from_signature(b) == PictureFormat::png;
    auto encoded = with_bytes(b, false, [png](VImage img) -> std::optional<ClipboardPicture> {
        ClipboardPicture out;
        out.size = size_of(img);
        if (png) {
            (void)img.avg();  // every pixel decoded: a cut-off file is refused here
            return out;
        }
        auto again = encode_png(img);
        if (!again) return std::nullopt;
        out.png = std::move(*again);
        return out;
    });
    // Moved here and not in the lambda, because the picture inside with_bytes still reads from
    // this buffer.
    if (encoded && png) encoded->png = std::move(bytes);
    return encoded;
}

// --- paths and files ----------------------------------------------------------------------------------

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Returns the text with each broken piece replaced, so the result is valid UTF-8. For the bytes E2
// 82 41 the lead asks for three, 82 fits and 41 does not: one U+FFFD stands for the first two and
// "A" is read afresh.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t len = b < 0x80                   ? 1
                                : (b >= 0xC2 && b <= 0xDF) ? 2
                                : (b & 0xF0) == 0xE0       ? 3
                                : (b >= 0xF0 && b <= 0xF4) ? 4
                                                           : 0;
        // The longest valid start of a sequence goes as one U+FFFD; no overlong forms, no surrogates,
        // nothing past U+10FFFF.
        std::size_t k = 1;
        while (len > 1 && k < len && i + k < s.size()) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            // Four lead bytes narrow the range of the second byte: E0 and F0 raise its lower bound
            // against overlong forms, ED lowers the upper one against surrogates, F4 against
            // values past U+10FFFF.
            if (k == 1 && b == 0xE0) lo = 0xA0;
            if (k == 1 && b == 0xED) hi = 0x9F;
            if (k == 1 && b == 0xF0) lo = 0x90;
            if (k == 1 && b == 0xF4) hi = 0x8F;
            if (c < lo || c > hi) break;
            ++k;
        }
        if (len != 0 && k == len) {
            out.append(s.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // k is at least 1, also for a byte that cannot begin a sequence, so the loop always moves
        // on. The byte that broke a sequence is not consumed.
        i += k;
    }
    return out;
}

fs::path local_path(std::string_view text) {
    constexpr std::string_view scheme = "file://";
    if (text.size() < scheme.size() || lower_ascii(std::string(text.substr(0, scheme.size()))) != scheme)
        return fs::path(std::string(text));
    std::string_view rest = text.substr(scheme.size());
    if (rest.size() > 8 && rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
    // File names are bytes here: decoded bytes are kept as they are, valid UTF-8 or not.
    std::string decoded = percent_decode(rest);
    // Another computer's file has no local path; the empty path names nothing.
    if (decoded.empty() || decoded.front() != '/') return {};
    return fs::path(decoded);
}

// Judged by the extension alone; the file is not opened. These are the same kinds as in the table
// of guess_image_mime, and a kind added only here would be sent as application/octet-stream.
bool is_document(const fs::path& path) {
    static const char* const kinds[] = {"pdf",  "docx", "xlsx", "pptx", "odt",  "ods", "txt",
                                        "csv",  "zip",  "7z",   "rar",  "mp3",  "m4a", "ogg",
                                        "flac", "wav",  "mp4",  "mov",  "webm", "mkv"};
    std::string ext = extension_of(path);
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

std::string guess_image_mime(const fs::path& path) {
    bool readable = false;
    auto leading = leading_bytes(path, &readable);
    std::error_code ec;
    // On Linux a directory can be opened as a stream, so being readable is not enough; without
    // this test a folder named "x.png" could pass for a picture.
    if (readable && !fs::is_directory(path, ec)) {
        // The content is asked first: a JPEG named "a.pdf" is reported as image/jpeg. An
        // unreadable file skips this block and is judged by the document table, so "x.png" then
        // gives application/octet-stream.
        auto format = format_from_signature(leading);
        if (!format) format = format_from_extension(path);
        if (format) return media_type(*format);
    }
    static const std::pair<const char*, const char*> documents[] = {
        {"pdf", "application/pdf"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"zip", "application/zip"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"ogg", "audio/ogg"},
        {"flac", "audio/flac"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
    };
    std::string ext = extension_of(path);
    for (const auto& [name, type] : documents)
        if (ext == name) return type;
    return "application/octet-stream";
}

std::string job_folder_name(std::int64_t ms, std::uint64_t n) {
    return std::to_string(ms < 0 ? 0 : ms) + "-" + std::to_string(n);
}

// Creates send_folder too when it is missing. The name is time and counter, such as "1000-0" and
// then "1000-1" within the same millisecond.
Result<fs::path, std::string> new_job_folder(const fs::path& send_folder) {
    if (send_folder.empty()) return fail(std::string("папка отправки: нет папки данных"));
    fs::path folder = send_folder / job_folder_name(now_ms(), g_job_counter.fetch_add(1));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("папка отправки: " + ec.message());
    return folder;
}

Result<fs::path, std::string> new_job_folder() {
    return new_job_folder(core::lib::out_dir());
}

// Removes the separators along with the other characters, so the result is a single path
// component: "a/b.png" becomes "ab.png".
std::string strip_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (std::string_view("\0\"*/:<>?\\|", 10).find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

Result<std::string, std::string> stash_bytes(const fs::path& send_folder, std::span<const std::uint8_t> bytes,
                                             std::string_view name) {
    std::string n = strip_name(name);
    bool blank =
        std::all_of(n.begin(), n.end(), [](char c) { return is_white(static_cast<unsigned char>(c)); });
    // blank is also true for an empty name, as all_of holds on an empty range, so front() is not
    // reached without a character. The dot test rejects "." and ".." as well as hidden names.
    if (blank || n.front() == '.') n = "Картинка.png";
    auto folder = new_job_folder(send_folder);
    if (!folder) return fail(folder.error());
    fs::path file = *folder / n;
    std::string cause;
    if (!write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    &cause))
        return fail("картинка не записалась: " + cause);
    return file.string();
}

Result<std::string, std::string> stash_bytes(std::span<const std::uint8_t> bytes, std::string_view name) {
    return stash_bytes(core::lib::out_dir(), bytes, name);
}

// --- files to send -------------------------------------------------------------------------------------

namespace {

// The file is sent from where it lies: no copy is made, and the width and height stay 0 because
// the picture is not decoded.
Result<PreparedFile, std::string> prepare_unchanged(const fs::path& path) {
    std::string name = path.filename().string();
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return fail("«" + name + "» не прочитался.");
    if (size > max_send_bytes) return fail("«" + name + "» больше 20 МБ.");
    return PreparedFile{path, guess_image_mime(path), 0, 0, name};
}

// Makes the WebP copy of one photo. k counts from 0 and names the subfolder; the message shows k +
// 1, and only when several photos are sent.
Result<PreparedFile, std::string> prepare_photo(const fs::path& job, const fs::path& path, std::size_t k,
                                                bool several) {
    std::string stem = path.filename().stem().string();
    std::replace(stem.begin(), stem.end(), '\\', '_');
    std::replace(stem.begin(), stem.end(), '/', '_');
    if (stem.empty()) stem = "photo";
    const std::string unreadable = several ? "Фото не прочиталось (" + std::to_string(k + 1) + "-е)."
                                           : std::string("Фото не прочиталось.");
    // A folder for each photo: "a/IMG.jpg" and "b/IMG.jpg" in one send become "0/IMG.webp" and
    // "1/IMG.webp", where a shared folder would let the second overwrite the first.
    fs::path sub = job / std::to_string(k);
    std::error_code ec;
    fs::create_directory(sub, ec);
    if (ec) return fail(unreadable);
    fs::path copy = sub / (stem + ".webp");
    auto size = prepare_picture(path, copy);
    if (!size) return fail(unreadable);
    auto length = fs::file_size(copy, ec);
    if (!ec && length > max_send_bytes) return fail(std::string("Фото больше 20 МБ даже сжатым."));
    // The path and type are those of the compressed copy, while the name is still the original
    // with its old extension.
    return PreparedFile{copy, "image/webp", size->width, size->height, path.filename().string()};
}

}  // namespace

// All or nothing: the first failure ends the call and its text is the answer. On success the files
// keep the order of paths. With unchanged set, send_folder is not used and no job folder is made.
Result<std::vector<PreparedFile>, std::string> prepare_files(const fs::path& send_folder,
                                                             const std::vector<fs::path>& paths,
                                                             bool unchanged) {
    std::vector<PreparedFile> out;
    if (unchanged) {
        for (const auto& p : paths) {
            auto file = prepare_unchanged(p);
            if (!file) return fail(file.error());
            out.push_back(std::move(*file));
        }
        return out;
    }
    auto job = new_job_folder(send_folder);
    if (!job) return fail(job.error());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        auto file = prepare_photo(*job, paths[k], k, paths.size() > 1);
        if (!file) {
            std::error_code ec;
            // Copies already made for earlier photos go with the folder. The error_code form does
            // not throw, so a failed clean-up cannot hide the real cause.
            fs::remove_all(*job, ec);
            return fail(file.error());
        }
        out.push_back(std::move(*file));
    }
    return out;
}

Result<std::vector<PreparedFile>, std::string> prepare_files(const std::vector<fs::path>& paths,
                                                             bool unchanged) {
    return prepare_files(core::lib::out_dir(), paths, unchanged);
}

// --- look and article pictures --------------------------------------------------------------------------

LookItem unread_item(const fs::path& path) {
    LookItem item;
    item.path = path.string();
    item.name = path.filename().string();
    return item;
}

// Does not fail as a whole: a missing file gives size 0 and image false. image rests on the
// header, so a picture cut off later can have image true and still no thumb.
LookItem look_item(const fs::path& path) {
    LookItem item = unread_item(path);
    auto header = picture_header(path);  // a regular file whose header decodes
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    item.size = ec ? 0 : size;
    item.doc = is_document(path);
    item.image = header.has_value();
    if (header) {
        const double shorter = std::max<std::uint32_t>(1, std::min(header->width, header->height));
        // Brings the shorter side to 144: for 4000x3000 the factor is 144 / 3000 = 0.048, giving
        // 192x144. When the shorter side is below 144 the factor exceeds 1 and scale_by keeps the
        // size.
        item.thumb = preview_url(path, 144.0 / shorter);
    }
    return item;
}

// Returns one entry for each path, in the same order, so the caller can match them by position. A
// failed picture carries only its error and does not stop the others, unlike in prepare_files.
std::vector<ArticlePicture> article_pictures(const fs::path& send_folder, const std::vector<fs::path>& paths,
                                             std::int64_t ms,
                                             const std::function<bool(const fs::path&)>& readable) {
    std::vector<ArticlePicture> out;
    auto job = new_job_folder(send_folder);
    auto failed = [](std::string_view text) {
        ArticlePicture p;
        p.error = std::string(text);
        return p;
    };
    for (std::size_t k = 0; k < paths.size(); ++k) {
        // The folder is tried once, before the loop; if that failed, every path gets its own entry
        // with the same text.
        if (!job) {
            out.push_back(failed(no_job_folder_text));
            continue;
        }
        const fs::path dest = *job / ("i" + std::to_string(ms) + "_" + std::to_string(k) + ".webp");
        // An empty readable allows every path. A refused one is not opened and gets the same text
        // as a file that is no picture.
        const bool may_read = !readable || readable(paths[k]);
        auto size =
            may_read ? prepare_picture(paths[k], dest) : Result<Size, std::string>(fail(std::string()));
        if (!size) {
            out.push_back(failed(not_a_picture_text));
            continue;
        }
        std::error_code ec;
        auto length = fs::file_size(dest, ec);
        if (!ec && length > max_send_bytes) {
            fs::remove(dest, ec);
            out.push_back(failed(too_big_text));
            continue;
        }
        ArticlePicture p;
        p.path = dest.string();
        p.w = size->width;
        p.h = size->height;
        // Made from the finished copy, which is already turned and at most 2560 on its longer
        // side. For 2560x1920 the factor is 900 / 2560, about 0.35, giving 900x675; a copy
        // narrower than 900 keeps its size.
        p.preview = preview_url(dest, 900.0 / std::max<std::uint32_t>(1, size->width));
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace drelt::app::media_win
