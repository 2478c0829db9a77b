// Media through the authenticated endpoints, TLS trust modes and the server clock's HEAD.
#include <zlib.h>

#include <fstream>
#include <random>

#include "drelt/matrix/api/media.hpp"
#include "synapse_fixture.hpp"

using namespace drelt::matrix;
using namespace drelt::matrix::testing;

namespace {

// Writes the most significant byte first, the order PNG uses for its integers: 640 is 0x00000280
// and goes out as 00 00 02 80.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data together, so the two are joined in body first. Exactly four characters of
// type are read. Empty data still gives a full 12-byte chunk, as for IEND.
void chunk(std::string& png, const char* type, const std::string& data) {
    put_u32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put_u32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A small RGB picture with a gradient, as PNG.
std::string make_png(uint32_t width, uint32_t height) {
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        // Each PNG row starts with a filter byte, and 0 means the row is stored unfiltered. At
        // 640x480 raw holds 480 * (1 + 3 * 640) = 922080 bytes.
        raw += '\0';
        for (uint32_t x = 0; x < width; ++x) {
            // Multiplying before dividing keeps the gradient in integers: with width 640, x = 639
            // gives 254.
            raw += static_cast<char>(x * 255 / width);
            raw += static_cast<char>(y * 255 / height);
            raw += static_cast<char>(128);
        }
    }
    // compress() reads size as the room available and writes back the length it used, so the
    // buffer starts at the worst case and is cut to fit afterwards.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             raw.size());
    packed.resize(size);
    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // conversion would stop. With width and height it makes the 13 bytes of an IHDR.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

// A file that can't be opened reads as an empty string, so the byte comparisons below fail rather
// than throw.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ca_pem() {
    return read_file(ts::test_ca());
}

}  // namespace

class MatrixMedia : public SynapseTest {};

TEST_F(MatrixMedia, UploadAndDownloadGiveTheSameBytes) {
    auto client = new_user("media");
    std::string bytes(256 * 1024, '\0');
    // The fixed seed gives the same bytes on every run, zeros and invalid UTF-8 among them, so
    // text handling along the way would show up.
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<char>(random());

    std::atomic<uint64_t> sent{0};
    auto uri = rt.run(client->upload(bytes, "application/octet-stream", "данные.bin",
                                     [&](http::Progress p) { sent = p.done; }));
    ASSERT_TRUE(uri) << uri.error().describe();
    // The callback overwrites sent with each report, so this checks that the last one counted the
    // whole body, 262144 bytes.
    EXPECT_EQ(sent, bytes.size());
    auto mxc = MxcUri::parse(*uri);
    ASSERT_TRUE(mxc) << *uri;

    auto got = rt.run(client->download(*mxc));
    ASSERT_TRUE(got) << got.error().describe();
    // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of 256 KiB of binary.
    EXPECT_TRUE(got->bytes == bytes) << "downloaded " << got->bytes.size() << " bytes of " << bytes.size();

    auto file = std::filesystem::path(ts::state_dir()) / ts::unique_name("download");
    std::atomic<uint64_t> received{0};
    auto saved = rt.run(client->download_to_file(*mxc, file, [&](http::Progress p) { received = p.done; }));
    ASSERT_TRUE(saved) << saved.error().describe();
    EXPECT_TRUE(read_file(file) == bytes);
    EXPECT_EQ(received, bytes.size());

    // Uploading from a file gives the same bytes back too.
    auto from_file = rt.run(client->upload_file(file, "application/octet-stream"));
    ASSERT_TRUE(from_file) << from_file.error().describe();
    auto again = rt.run(client->download(MxcUri::parse(*from_file).value()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->bytes == bytes);
    std::filesystem::remove(file);
}

TEST_F(MatrixMedia, ThumbnailOfAPicture) {
    auto client = new_user("thumb");
    auto uri = rt.run(client->upload(make_png(640, 480), "image/png", "picture.png"));
    ASSERT_TRUE(uri) << uri.error().describe();
    auto thumb =
        rt.run(client->thumbnail(MxcUri::parse(*uri).value(), {.width = 96, .height = 96, .method = "crop"}));
    ASSERT_TRUE(thumb) << thumb.error().describe();
    EXPECT_TRUE(thumb->content_type.starts_with("image/")) << thumb->content_type;
    EXPECT_GT(thumb->bytes.size(), 100u);
    // make_png is deterministic, so a second call has the size of the picture that was uploaded.
    EXPECT_LT(thumb->bytes.size(), make_png(640, 480).size());
}

TEST_F(MatrixMedia, AbsentMediaIsNotFound) {
    auto client = new_user("nomedia");
    auto got = rt.run(client->download(MxcUri::parse("mxc://localhost/doesNotExist123").value()));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is("M_NOT_FOUND"));
}

TEST_F(MatrixMedia, TlsTrustingOnlyTheTestCaConnects) {
    // The test CA is the sole root here, so connecting shows that the server's chain was checked
    // against it.
    auto client = fresh_client(ts::homeserver_tls(), {.trust = http::TlsTrust::exactly({ca_pem()})});
    auto versions = rt.run(client->send(api::GetVersions{}));
    ASSERT_TRUE(versions) << versions.error().describe();
    EXPECT_FALSE(versions->versions.empty());

    // The system roots plus the test CA also connect.
    auto both = fresh_client(ts::homeserver_tls(), {.trust = http::TlsTrust::system_and({ca_pem()})});
    EXPECT_TRUE(rt.run(both->send(api::GetVersions{})));
}

// The counterpart of the test above: without the test CA the handshake must fail, and the error
// must be a transport one, not an answer from the server.
TEST_F(MatrixMedia, TlsTrustingOnlyTheSystemRootsIsRefused) {
    auto client = fresh_client(ts::homeserver_tls(), {.trust = http::TlsTrust::system_and()});
    auto versions = rt.run(client->send(api::GetVersions{}));
    ASSERT_FALSE(versions);
    EXPECT_EQ(versions.error().kind, ErrorKind::Tls) << versions.error().describe();
    EXPECT_TRUE(versions.error().is_transport());
}

TEST_F(MatrixMedia, HeadOfVersionsReadsTheServersDate) {
    for (auto [url, trust] : {std::pair{ts::homeserver(), http::TlsTrust::system_and()},
                              std::pair{ts::homeserver_tls(), http::TlsTrust::exactly({ca_pem()})}}) {
        auto client = fresh_client(url, {.trust = trust});
        auto head = rt.run(client->head_versions());
        ASSERT_TRUE(head) << head.error().describe();
        // Any status will do, because the test is after the Date header.
        EXPECT_GT(head->status, 0);
        auto date = head->header("Date");
        ASSERT_TRUE(date);
        // An IMF-fixdate, e.g. "Mon, 21 Dec 2026 15:31:32 GMT".
        EXPECT_EQ(date->size(), 29u) << *date;
        EXPECT_TRUE(date->ends_with(" GMT")) << *date;
        EXPECT_TRUE(head->body.empty());
    }
}
