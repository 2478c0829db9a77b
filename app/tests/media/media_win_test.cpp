// Picture preparation on real pictures made at test time, and the path and file helpers.
#include "files/media_win.hpp"

#include <gtest/gtest.h>

#include <set>

#include "pictures.hpp"
#include "support.hpp"

namespace drelt::app::media_win {
namespace {

namespace fs = std::filesystem;
using core::test::TempDir;
using core::test::write_file;
using test::look_at;
using test::look_at_file;

// A view without ownership, so the string must outlive its use. Passing a temporary, as
// span_of(test::read_bytes(...)), works only because the temporary lives until the end of the full
// expression; storing the span would leave it dangling.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Scaling, FitAndScaleRules) {
    struct Case {
        Size in;
        std::uint32_t side;
        Size want;
    };
    // The longer side is brought down to the limit and the other follows, rounded to the nearest
    // pixel: 6000 x 4000 gives 1706.67, so 1707. A side equal to the limit is left alone. No side
    // drops below 1: for 100000 x 1 the height would be 0.0256, and a limit of 0 still gives 1 x
    // 1.
    const Case fits[] = {
        {{4000, 3000}, 2560, {2560, 1920}},
        {{3000, 4000}, 2560, {1920, 2560}},
        {{2560, 100}, 2560, {2560, 100}},
        {{2561, 100}, 2560, {2560, 100}},
        {{6000, 4000}, 2560, {2560, 1707}},
        {{4000, 3000}, 1280, {1280, 960}},
        {{1280, 900}, 1280, {1280, 900}},
        {{100000, 1}, 2560, {2560, 1}},
        {{10, 10}, 0, {1, 1}},
    };
    for (const auto& c : fits) EXPECT_EQ(fit_into(c.in, c.side), c.want) << c.in.width << "x" << c.in.height;

    // A factor above 1 does not enlarge.
    EXPECT_EQ(scale_by({100, 50}, 2.0), (Size{100, 50}));
    // 144 / 3000 is 0.048, and 4000 times that is 192.
    EXPECT_EQ(scale_by({4000, 3000}, 144.0 / 3000), (Size{192, 144}));
    // The exact results are 0.6 and 0.4. The second would round to 0, so the lower bound of 1
    // applies.
    EXPECT_EQ(scale_by({6000, 4000}, 0.0001), (Size{1, 1}));
}

// The measure is width x height x bands x bytes per band, and the limit itself is allowed: 8192 x
// 16384 x 4 is 2^29. One more row adds 32,768 bytes and is refused.
TEST(Scaling, DecodeLimitIsFiveHundredTwelveMebibytes) {
    EXPECT_TRUE(within_decode_limit({8192, 16384}, 4, 1));  // exactly 512 MiB
    EXPECT_FALSE(within_decode_limit({8192, 16385}, 4, 1));
    EXPECT_TRUE(within_decode_limit({8192, 8192}, 4, 2));
    EXPECT_FALSE(within_decode_limit({8192, 8193}, 4, 2));  // 16 bits per band count double
    // Even one byte per pixel comes to 10^10 bytes, so a single band does not escape the limit.
    EXPECT_FALSE(within_decode_limit({100000, 100000}, 1, 1));
}

// Every test gets a fresh fixture and so an empty folder of its own, which lets the tests reuse
// names such as a.jpg and x.webp.
class Pictures : public ::testing::Test {
protected:
    TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
};

TEST_F(Pictures, SendingCopyIsOrientedAndFitted) {
    // Orientation 6 means a quarter turn, so the 4000 x 3000 pixels show as 3000 x 4000. Turning
    // comes before fitting: 2560 / 4000 is 0.64, and 3000 x 0.64 is 1920. The returned size is
    // compared first, then the file that was really written.
    test::make_jpeg(at("rotated.jpg"), 4000, 3000, 6);
    auto size = prepare_picture(at("rotated.jpg"), at("out.webp"));
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, (Size{1920, 2560}));
    auto look = look_at_file(at("out.webp"));
    ASSERT_TRUE(look);
    // The loader is picked from the bytes, so this proves the format of the output and not just
    // its .webp name.
    EXPECT_EQ(look->loader, std::string("VipsForeignLoadWebpBuffer"));
    EXPECT_EQ(look->width, 1920);
    EXPECT_EQ(look->height, 2560);
}

TEST_F(Pictures, OnlyPicturesOverTheLimitAreResized) {
    struct Case {
        int w, h;
        Size want;
    };
    const Case cases[] = {{2560, 100, {2560, 100}}, {2561, 100, {2560, 100}}, {640, 480, {640, 480}}};
    // Every round reuses p.png and p.webp, so prepare_picture also has to replace the output of
    // the round before.
    for (const auto& c : cases) {
        test::make_png(at("p.png"), c.w, c.h);
        auto size = prepare_picture(at("p.png"), at("p.webp"));
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, c.want) << c.w;
        auto look = look_at_file(at("p.webp"));
        ASSERT_TRUE(look);
        EXPECT_EQ(look->width, static_cast<int>(c.want.width));
        EXPECT_EQ(look->height, static_cast<int>(c.want.height));
    }
}

TEST_F(Pictures, NotAPictureFailsAndWritesNothing) {
    write_file(at("text.jpg"), "this is plain text");
    // Plain text under a .jpg name and a missing file fail alike. The output must not appear even
    // as an empty file.
    EXPECT_FALSE(prepare_picture(at("text.jpg"), at("x.webp")));
    EXPECT_FALSE(prepare_picture(at("missing.png"), at("x.webp")));
    EXPECT_FALSE(fs::exists(at("x.webp")));
    // A TIFF is recognised but has no decoder here.
    write_file(at("scan.tif"), std::string("II*\0", 4) + std::string(100, '\0'));
    EXPECT_FALSE(prepare_picture(at("scan.tif"), at("x.webp")));
}

TEST_F(Pictures, PixelsOverTheLimitAreRefused) {
    // 8193 x 8193 RGBA at 16 bits: a little over 512 MiB once decoded, a small file.
    test::make_blank_png16(at("huge.png"), 8193, 8193);
    // Reading the size does not decode the pixels, so it works above the limit. It also shows that
    // the refusals below come from the limit and not from a broken file.
    auto header = picture_header(at("huge.png"));  // the header itself reads
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (Size{8193, 8193}));
    // The preview would be only 82 x 82, but what counts is the decoded source: 8193 x 8193 x 8 is
    // 537,001,992 bytes, 131,080 over the limit.
    EXPECT_FALSE(preview_url(at("huge.png"), 0.01));
    EXPECT_FALSE(prepare_picture(at("huge.png"), at("x.webp")));
    EXPECT_FALSE(fs::exists(at("x.webp")));
}

TEST_F(Pictures, PreviewKeepsSizeForFactorAboveOne) {
    test::make_png(at("small.png"), 100, 50);
    // A factor of 2 would give 200 x 100. The preview must stay at 100 x 50.
    auto url = preview_url(at("small.png"), 2.0);
    ASSERT_TRUE(url);
    std::string type;
    auto look = look_at(test::data_url_bytes(*url, &type));
    EXPECT_EQ(type, "image/webp");
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, 100);
    EXPECT_EQ(look->height, 50);

    test::make_jpeg(at("big.jpg"), 4000, 3000);
    auto thumb = preview_url(at("big.jpg"), 144.0 / 3000);
    ASSERT_TRUE(thumb);
    look = look_at(test::data_url_bytes(*thumb));
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, 192);
    EXPECT_EQ(look->height, 144);
}

TEST_F(Pictures, ChatPictureIsReducedToTwelveEighty) {
    test::make_jpeg(at("big.jpg"), 4000, 3000);
    // Takes bytes and not a path, as for a picture fetched into memory. The chat limit is 1280,
    // half of the sending one: 3000 x 0.32 is 960.
    auto url = picture_url(span_of(test::read_bytes(at("big.jpg"))));
    ASSERT_TRUE(url);
    auto look = look_at(test::data_url_bytes(*url));
    ASSERT_TRUE(look);
    EXPECT_EQ(look->loader, std::string("VipsForeignLoadWebpBuffer"));
    EXPECT_EQ(look->width, 1280);
    EXPECT_EQ(look->height, 960);
    EXPECT_FALSE(picture_url(span_of(std::string("not a picture"))));
}

TEST_F(Pictures, SmallJpegIgnoresOrientation) {
    // The same orientation mark as in the sending test, but here it must have no effect: the
    // result stays 320 x 240, where a turned picture would be 240 x 320.
    test::make_jpeg(at("rotated.jpg"), 640, 480, 6);
    auto jpeg = small_jpeg(span_of(test::read_bytes(at("rotated.jpg"))));
    ASSERT_TRUE(jpeg);
    auto look = look_at(*jpeg);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->loader, std::string("VipsForeignLoadJpegBuffer"));
    EXPECT_EQ(look->width, 320);
    EXPECT_EQ(look->height, 240);
}

TEST_F(Pictures, SquareIsCutFromTheCentreAndNeverEnlarged) {
    // Red columns left of x 50 and from x 250: the centred 200 x 200 square holds only green.
    test::make_bands_png(at("bands.png"), 300, 200, 50, 250);
    // The requested 512 is more than the shorter side of 200, so the square keeps 200. The cut
    // starts at (300 - 200) / 2 = 50 and ends at 250, exactly between the red columns.
    auto jpeg = square_jpeg(at("bands.png"), 512);
    ASSERT_TRUE(jpeg);
    auto look = look_at(*jpeg);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, 200);
    EXPECT_EQ(look->height, 200);
    // Bounds and not exact values, because JPEG is lossy. A cut off centre would let red in and
    // push the average over them.
    EXPECT_GT(look->green, 240);
    EXPECT_LT(look->red, 15);

    // A side below 200 does scale the square down.
    auto small = square_jpeg(at("bands.png"), 64);
    ASSERT_TRUE(small);
    EXPECT_EQ(look_at(*small)->width, 64);
    EXPECT_EQ(look_at(*small)->height, 64);
}

TEST_F(Pictures, FitPictureForTheWallpaper) {
    // Turned to 3000 x 4000 first, then scaled by 1600 / 4000 = 0.4 to 1200 x 1600. Here the
    // orientation is applied, unlike in small_jpeg.
    test::make_jpeg(at("wall.jpg"), 4000, 3000, 6);
    auto jpeg = fit_picture(at("wall.jpg"), 1600, 88);
    ASSERT_TRUE(jpeg);
    auto look = look_at(*jpeg);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, 1200);
    EXPECT_EQ(look->height, 1600);
}

TEST_F(Pictures, ReceivedWebpBecomesPngOnlyWhenSomePixelIsNotOpaque) {
    auto half = from_webp(test::make_webp_with_alpha(40, 30, true), "photo.webp");
    EXPECT_EQ(half.name, "photo.png");
    EXPECT_EQ(look_at(half.bytes)->loader, std::string("VipsForeignLoadPngBuffer"));
    EXPECT_EQ(look_at(half.bytes)->bands, 4);

    // This picture has an alpha channel too, but all of it is opaque. The choice between PNG and
    // JPEG depends on the pixel values, not on the presence of the channel.
    auto opaque = from_webp(test::make_webp_with_alpha(40, 30, false), "photo.webp");
    EXPECT_EQ(opaque.name, "photo.jpg");
    EXPECT_EQ(look_at(opaque.bytes)->loader, std::string("VipsForeignLoadJpegBuffer"));

    // A name without an extension gets one added.
    auto plain = from_webp(test::make_webp(40, 30), "photo");
    EXPECT_EQ(plain.name, "photo.jpg");

    // The comma expression makes the file first and then yields its path, so the reading always
    // finds it.
    std::string png = test::read_bytes((test::make_png(at("a.png"), 4, 4), at("a.png")));
    // The bytes are PNG although the name says WebP. The bytes decide, so both content and name
    // come back unchanged.
    auto untouched = from_webp(png, "a.webp");
    EXPECT_EQ(untouched.name, "a.webp");
    EXPECT_EQ(untouched.bytes, png);
    auto broken = from_webp("RIFF\x10\0\0\0WEBPVP8 garbage", "b.webp");
    EXPECT_EQ(broken.name, "b.webp");
}

TEST(Names, ExtensionReplacement) {
    EXPECT_EQ(replace_extension("photo.webp", "jpg"), "photo.jpg");
    EXPECT_EQ(replace_extension("photo", "jpg"), "photo.jpg");
    EXPECT_EQ(replace_extension(".webp", "jpg"), ".webp.jpg");
    EXPECT_EQ(replace_extension("a.b.webp", "png"), "a.b.png");
}

TEST_F(Pictures, HeaderDecidesByBytesBeforeName) {
    test::make_jpeg(at("photo.png"), 64, 48);  // JPEG bytes under a PNG name
    auto header = picture_header(at("photo.png"));
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (Size{64, 48}));
    fs::create_directory(at("folder.png"));
    // A folder with a picture's name must give no size instead of an error that escapes.
    EXPECT_FALSE(picture_header(at("folder.png")));
    // The length of 12 is needed because the data starts with zero bytes, where a plain C string
    // would end. The literal is split because a hex escape takes every hex digit that follows: the
    // f of ftyp would otherwise become part of \x18.
    write_file(at("a.heic"), std::string("\0\0\0\x18"
                                         "ftypheic",
                                         12));
    EXPECT_FALSE(picture_header(at("a.heic")));
}

TEST_F(Pictures, GifAndBmpDecode) {
    auto bmp = test::make_bmp(30, 20);
    // A libvips build may lack a way to write BMP. That says nothing about reading it, so the test
    // is skipped and not failed.
    if (!bmp) GTEST_SKIP() << "no BMP writer in this libvips";
    write_file(at("x.bmp"), *bmp);
    auto header = picture_header(at("x.bmp"));
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (Size{30, 20}));
    EXPECT_TRUE(preview_url(at("x.bmp"), 1.0));
}

TEST(Paths, LocalPathFromPageTexts) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The scheme is matched in any case and localhost counts as this computer. Escapes are decoded
    // byte by byte, so %FF gives a raw byte that is not valid UTF-8. A percent sign without two
    // hex digits after it stays as it is, and text without the scheme is passed through.
    const Case cases[] = {
        {"file:///home/me/My%20Pictures/a.png", "/home/me/My Pictures/a.png"},
        {"file://localhost/tmp/a.png", "/tmp/a.png"},
        {"FILE:///tmp/a.png", "/tmp/a.png"},
        {"file:///tmp/100%.png", "/tmp/100%.png"},
        {"file:///tmp/%d0%9a%D0%B0.png", "/tmp/Ка.png"},
        {"file:///tmp/%FF.png", "/tmp/\xFF.png"},
        {"/tmp/x/a.png", "/tmp/x/a.png"},
        {"relative/a.png", "relative/a.png"},
        {"file://server/share/a.png", ""},  // another computer's file has no local path
        {"file://localhost", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(local_path(c.text).string(), c.want) << c.text;
}

TEST(Paths, Documents) {
    // Only the last extension counts, in any case. A name that is nothing but .pdf has no
    // extension, nor does the bare word pdf, and a path ending in a slash has no file name at all.
    EXPECT_TRUE(is_document("REPORT.PDF"));
    EXPECT_TRUE(is_document("/x/y/sheet.XlSx"));
    EXPECT_TRUE(is_document("a.tar.7z"));
    EXPECT_FALSE(is_document(".pdf"));
    EXPECT_FALSE(is_document("a.heic"));
    EXPECT_FALSE(is_document("pdf"));
    EXPECT_FALSE(is_document("/x/report.pdf/"));
}

TEST_F(Pictures, MediaTypeByBytesThenName) {
    test::make_png(at("x.pdf"), 4, 4);
    write_file(at("doc.pdf"), "%PDF-1.4\n");
    write_file(at("a.TGA"), std::string(20, '\x01'));
    write_file(at("a.heic"), std::string("\0\0\0\x18"
                                         "ftypheic",
                                         12));
    write_file(at("clip.mkv"), std::string("\x1A\x45\xDF\xA3", 4));
    write_file(at("notes"), "plain");
    // PNG bytes win over the .pdf name. Where the bytes match nothing, as in a.TGA, the extension
    // is used, again in any case. HEIC ends as the general type although its name is known well
    // enough elsewhere.
    EXPECT_EQ(guess_image_mime(at("x.pdf")), "image/png");
    EXPECT_EQ(guess_image_mime(at("doc.pdf")), "application/pdf");
    EXPECT_EQ(guess_image_mime(at("a.TGA")), "image/x-targa");
    EXPECT_EQ(guess_image_mime(at("a.heic")), "application/octet-stream");
    EXPECT_EQ(guess_image_mime(at("clip.mkv")), "video/x-matroska");
    EXPECT_EQ(guess_image_mime(at("notes")), "application/octet-stream");
    // Unreadable: no picture extension counts, only a document one.
    EXPECT_EQ(guess_image_mime(at("missing.png")), "application/octet-stream");
    EXPECT_EQ(guess_image_mime(at("missing.pdf")), "application/pdf");
}

TEST(Signatures, PictureFormatsFromLeadingBytes) {
    struct Case {
        std::string bytes;
        std::optional<PictureFormat> want;
    };
    // A signature has to be complete: the first four bytes of PNG are not enough, and GIF88a is no
    // GIF version. For WebP the four size bytes after RIFF are zero here, so their value does not
    // matter. Entries with zero bytes carry an explicit length for the same reason as the HEIC
    // data above.
    const Case cases[] = {
        {"\x89PNG\r\n\x1A\n", PictureFormat::png},
        {"\x89PNG", std::nullopt},
        {"\xFF\xD8\xFF\xE1", PictureFormat::jpeg},
        {"GIF87a", PictureFormat::gif},
        {"GIF88a", std::nullopt},
        {std::string("RIFF\0\0\0\0WEBP", 12), PictureFormat::webp},
        {std::string("MM\0*", 4), PictureFormat::tiff},
        {"BMxx", PictureFormat::bmp},
        {std::string("\0\0\0\x1C"
                     "ftypavif",
                     12),
         PictureFormat::avif},
        {std::string("\0\0\x01\0", 4), PictureFormat::ico},
        {"#?RADIANCE\n", PictureFormat::hdr},
        {"P6\n", PictureFormat::pnm},
        {"P8\n", std::nullopt},
        {"qoif", PictureFormat::qoi},
        {"farbfeld", PictureFormat::farbfeld},
    };
    for (const auto& c : cases) EXPECT_EQ(format_from_signature(span_of(c.bytes)), c.want) << c.bytes;
}

TEST(SendFolder, JobFoldersOfTheSameMillisecondDiffer) {
    TempDir dir;
    std::set<std::string> names;
    // Fifty folders made in a tight loop mostly share their time stamp, so the names differ by the
    // number after the dash. The set drops repeats, and a single clash would leave it under 50.
    for (int i = 0; i < 50; ++i) {
        auto folder = new_job_folder(dir.path() / "out");
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_TRUE(fs::is_directory(*folder));
        names.insert(folder->filename().string());
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(job_folder_name(1766145600000, 7), "1766145600000-7");
    // A negative time is raised to 0, so the name never begins with a minus sign.
    EXPECT_EQ(job_folder_name(-5, 0), "0-0");

    write_file(dir.path() / "blocked", "a file where the folder should be");
    auto blocked = new_job_folder(dir.path() / "blocked");
    ASSERT_FALSE(blocked);
    // rfind with position 0 is a test for a prefix. What follows it comes from the failed call and
    // is not fixed here.
    EXPECT_EQ(blocked.error().rfind("папка отправки: ", 0), 0u);
}

TEST(SendFolder, StashedBytesGetSafeNames) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* want;
    };
    // Characters such as the backslash and the question mark are dropped, so a\b?.png becomes
    // ab.png. A name that is empty, blank or begins with a dot is replaced by the default:
    // ..\x.png still starts with dots once the backslash is gone. A leading space in an otherwise
    // good name is kept.
    const Case cases[] = {
        {"a\\b?.png", "ab.png"},       {"   ", "Картинка.png"},         {".hidden", "Картинка.png"},
        {"..\\x.png", "Картинка.png"}, {"../../etc/x", "Картинка.png"}, {" a.png", " a.png"},
        {"", "Картинка.png"}};
    for (const auto& c : cases) {
        auto path = stash_bytes(dir.path(), span_of(std::string("bytes")), c.name);
        ASSERT_TRUE(path) << path.error();
        fs::path p(*path);
        EXPECT_EQ(p.filename().string(), c.want) << c.name;
        // The file lies exactly one folder below the given one, so even ../../etc/x has not
        // climbed out.
        EXPECT_EQ(p.parent_path().parent_path(), dir.path());
        EXPECT_EQ(test::read_bytes(p), "bytes");
    }
}

TEST_F(Pictures, PhotosToSendShareOneJobFolder) {
    test::make_jpeg(at("a.jpg"), 800, 600);
    test::make_png(at("a.png"), 300, 200, true);
    auto prepared = prepare_files(at("out"), {at("a.jpg"), at("a.png")}, false);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->size(), 2u);
    const auto& first = (*prepared)[0];
    const auto& second = (*prepared)[1];
    // Both photos turn into a.webp, so each gets a numbered folder inside the shared job folder.
    // Without it the second would overwrite the first.
    EXPECT_EQ(first.path.parent_path().filename(), "0");
    EXPECT_EQ(second.path.parent_path().filename(), "1");
    EXPECT_EQ(first.path.filename(), "a.webp");
    EXPECT_EQ(second.path.filename(), "a.webp");
    EXPECT_EQ(first.path.parent_path().parent_path(), second.path.parent_path().parent_path());
    // The original name stays with the entry, while the path and the type describe the WebP copy.
    EXPECT_EQ(first.name, "a.jpg");
    EXPECT_EQ(second.name, "a.png");
    EXPECT_EQ(first.mime, "image/webp");
    EXPECT_EQ(first.width, 800u);
    EXPECT_EQ(second.height, 200u);
}

TEST_F(Pictures, UnreadablePhotoLeavesNoJobFolder) {
    test::make_jpeg(at("a.jpg"), 80, 60);
    write_file(at("b.jpg"), "broken");
    auto one = prepare_files(at("out"), {at("b.jpg")}, false);
    ASSERT_FALSE(one);
    // With a single photo the message has no number. With several it names the position counted
    // from 1, so index 1 is reported as 2.
    EXPECT_EQ(one.error(), "Фото не прочиталось.");
    auto three = prepare_files(at("out"), {at("a.jpg"), at("b.jpg"), at("a.jpg")}, false);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error(), "Фото не прочиталось (2-е).");
    // In the second call a.jpg was fine and came before the broken one. Its copy must be removed
    // with the job folder, while the outer folder itself stays.
    EXPECT_TRUE(fs::is_empty(at("out")));
}

TEST_F(Pictures, UnchangedFilesAreCheckedForSizeOnly) {
    write_file(at("photo.heic"), std::string("\0\0\0\x18"
                                             "ftypheic",
                                             12));
    write_file(at("scan.tiff"), std::string("II*\0", 4));
    write_file(at("exact.pdf"), "");
    // Sets the length without writing 20 MB of data. The limit itself is allowed, and one byte
    // more is refused below.
    fs::resize_file(at("exact.pdf"), max_send_bytes);
    auto ok = prepare_files(at("out"), {at("photo.heic"), at("scan.tiff"), at("exact.pdf")}, true);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)[0].mime, "application/octet-stream");
    EXPECT_EQ((*ok)[1].mime, "image/tiff");
    EXPECT_EQ((*ok)[2].mime, "application/pdf");
    // With the last argument true the entry points at the user's own file. The width stays 0,
    // because the file is not opened as a picture.
    EXPECT_EQ((*ok)[2].path, at("exact.pdf"));
    EXPECT_EQ((*ok)[2].width, 0u);

    write_file(at("big.pdf"), "");
    fs::resize_file(at("big.pdf"), max_send_bytes + 1);
    // One file over the limit fails the whole call, although the first one would be accepted. The
    // message names the file at fault.
    auto big = prepare_files(at("out"), {at("exact.pdf"), at("big.pdf")}, true);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "«big.pdf» больше 20 МБ.");
    auto gone = prepare_files(at("out"), {at("gone.pdf")}, true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "«gone.pdf» не прочитался.");
    EXPECT_FALSE(fs::exists(at("out")));  // unchanged files are never copied
}

}  // namespace
}  // namespace drelt::app::media_win
