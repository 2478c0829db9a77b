#pragma once
// Picture and file work behind the attachment, article, download, stash and media commands: local paths
// from the page, decoding with orientation, scaling, encoding, picture types, documents, job folders.
// Everything here is synchronous; callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::app::media_win {

inline constexpr std::uint64_t max_decoded_bytes = 536'870'912;  // 512 MiB of pixels
inline constexpr std::uint64_t max_send_bytes = 20'971'520;      // 20 MiB

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// --- picture formats -------------------------------------------------------------------------------------
enum class PictureFormat {
    png,
    jpeg,
    gif,
    webp,
    tiff,
    dds,
    bmp,
    ico,
    hdr,
    avif,
    exr,
    qoi,
    pnm,
    farbfeld,
    tga
};
std::optional<PictureFormat> format_from_signature(std::span<const std::uint8_t> leading);
std::optional<PictureFormat> format_from_extension(const std::filesystem::path& path);
std::string media_type(PictureFormat format);
// Only these have a decoder.
bool decodes(PictureFormat format);

// --- scaling rules --------------------------------------------------------------------------------------
// Fit into S x S: only a larger side shrinks, proportions kept, each side rounded and at least 1.
Size fit_into(Size size, std::uint32_t side);
// Scale by f (capped at 1), each side rounded and at least 1.
Size scale_by(Size size, double factor);
// Whether decoded pixels of this shape stay within the 512 MiB limit.
bool within_decode_limit(Size size, unsigned bands, unsigned bytes_per_band);

// --- picture operations (nothing when the file or bytes do not decode) ----------------------------------
// Oriented, fitted into 2560 x 2560 (Catmull-Rom), WebP quality 80 written to the destination.
Result<Size, std::string> prepare_picture(const std::filesystem::path& source,
                                          const std::filesystem::path& dest);
// Scaled by the factor (triangle), WebP quality 75 as an image data URL.
std::optional<std::string> preview_url(const std::filesystem::path& path, double factor);
// Fitted into 1280 x 1280 (Catmull-Rom), WebP quality 80 as an image data URL.
std::optional<std::string> picture_url(std::span<const std::uint8_t> bytes);
// The same, as WebP bytes (the chat picture view sends them on as a data URL).
std::optional<std::string> picture_webp(std::span<const std::uint8_t> bytes);
// Unoriented, fitted into 320 x 320 (Catmull-Rom), JPEG quality 85.
std::optional<std::string> small_jpeg(std::span<const std::uint8_t> bytes);
// Centred square crop, then exactly side x side (never enlarged; Lanczos 3), JPEG quality 90.
std::optional<std::string> square_jpeg(const std::filesystem::path& path, std::uint32_t side);
// Fitted into side x side (Catmull-Rom), JPEG with the given quality.
std::optional<std::string> fit_picture(const std::filesystem::path& path, std::uint32_t side, int quality);
// The width and height from the header alone; nothing when it is no decodable picture.
std::optional<Size> picture_header(const std::filesystem::path& path);
// The width and height of a picture in memory, as stored; nothing when it does not decode.
std::optional<Size> picture_size(std::span<const std::uint8_t> bytes);

// A received WebP as PNG (some pixel not opaque) or JPEG quality 92, with the name's extension replaced;
// anything else, or a failure, comes back unchanged.
struct NamedBytes {
    std::string bytes;
    std::string name;
};
NamedBytes from_webp(std::string bytes, std::string name);
std::string replace_extension(const std::string& name, const std::string& extension);

// A picture for the clipboard: PNG bytes as they came, any other decodable picture re-encoded as PNG, with
// its size; nothing when the bytes do not decode to the last pixel.
struct ClipboardPicture {
    std::string png;
    Size size;
};
std::optional<ClipboardPicture> clipboard_png(std::string bytes);

// --- paths and files ----------------------------------------------------------------------------------
// A path text from the page: a plain path, or a "file://" URL (pasted files).
std::filesystem::path local_path(std::string_view text);
// %XX decoded; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);
bool is_document(const std::filesystem::path& path);
// The media type from the leading bytes, else the picture or document extension, else octet-stream.
std::string guess_image_mime(const std::filesystem::path& path);

// A fresh folder "ms-n" in the send folder (or the given one), with missing parents;
// fails with "папка отправки: " and the cause.
Result<std::filesystem::path, std::string> new_job_folder();
Result<std::filesystem::path, std::string> new_job_folder(const std::filesystem::path& send_folder);
std::string job_folder_name(std::int64_t ms, std::uint64_t n);

std::string strip_name(std::string_view name);
// Handed-over bytes as a file of a new job folder; answers its path.
Result<std::string, std::string> stash_bytes(std::span<const std::uint8_t> bytes, std::string_view name);
Result<std::string, std::string> stash_bytes(const std::filesystem::path& send_folder,
                                             std::span<const std::uint8_t> bytes, std::string_view name);

// --- files to send (the shell's photo and file windows) ------------------------------------------------
struct PreparedFile {
    std::filesystem::path path;
    std::string mime;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
};
// Photos compressed into one job folder (unchanged false), or the chosen files after the size check.
Result<std::vector<PreparedFile>, std::string> prepare_files(const std::vector<std::filesystem::path>& paths,
                                                             bool unchanged);
Result<std::vector<PreparedFile>, std::string> prepare_files(const std::filesystem::path& send_folder,
                                                             const std::vector<std::filesystem::path>& paths,
                                                             bool unchanged);

// --- what the page is about to send (look, article pictures) -------------------------------------------
// One chosen file as the attach sheet sees it.
struct LookItem {
    std::string path;
    std::string name;  // the last component; empty when there is none
    std::uint64_t size = 0;
    bool image = false;                // a regular file whose picture header was read
    bool doc = false;                  // is_document of the path
    std::optional<std::string> thumb;  // image data URL: the shorter side 144, a smaller picture as it is
};
LookItem look_item(const std::filesystem::path& path);
// A file the shell must not read: only its name is told.
LookItem unread_item(const std::filesystem::path& path);

// One picture of an article, prepared in the send folder.
struct ArticlePicture {
    std::string path;  // the WebP copy; empty with an error
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::optional<std::string> preview;  // image data URL at most 900 wide
    std::optional<std::string> error;
};
inline constexpr std::string_view no_job_folder_text = "папка отправки недоступна";
inline constexpr std::string_view not_a_picture_text = "это не картинка или её не открыть";
inline constexpr std::string_view too_big_text = "картинка больше 20 МБ даже сжатой";
// The pictures of one call in one job folder, "i" ms "_" k ".webp", k the index in paths; a path that
// `readable` refuses is taken as a file that does not open.
std::vector<ArticlePicture> article_pictures(
    const std::filesystem::path& send_folder, const std::vector<std::filesystem::path>& paths,
    std::int64_t ms, const std::function<bool(const std::filesystem::path&)>& readable);
std::int64_t now_ms();

}  // namespace drelt::app::media_win
