#pragma once
// Picture and file work behind the attachment, article, download, stash and media commands: local paths
// from the page, decoding with orientation, scaling, encoding, picture types, documents, job folders.
// Everything here is synchronous; callers run it on the blocking pool.
#include <cstdint>
#include <filesystem>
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

// A received WebP as PNG (some pixel not opaque) or JPEG quality 92, with the name's extension replaced;
// anything else, or a failure, comes back unchanged.
struct NamedBytes {
    std::string bytes;
    std::string name;
};
NamedBytes from_webp(std::string bytes, std::string name);
std::string replace_extension(const std::string& name, const std::string& extension);

// --- paths and files ----------------------------------------------------------------------------------
// A path text from the page: a plain path, or a "file://" URL (pasted files).
std::filesystem::path local_path(std::string_view text);
// %XX decoded; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);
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

}  // namespace drelt::app::media_win
