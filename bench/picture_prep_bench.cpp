// Preparing a 4000 x 3000 JPEG photo for sending (orient, fit into 2560, WebP 80), beside vipsthumbnail
// doing the same job on the same file. Prints the median of each and their ratio; never fails a build.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "files/media_win.hpp"
#include "median.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below needs it to hand our
// environment to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using drelt::bench::median;
constexpr int kRuns = 7;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photo-like picture: smooth gradients and noise, so the encoder has real work, EXIF orientation 6.
void make_photo(const fs::path& file) {
    using vips::VImage;
    // Band 0 holds each pixel's x and band 1 its y. Dividing by the largest value, 3999, 2999 or
    // their sum 6998, stretches each gradient over 0 to 255.
    VImage xy = VImage::xyz(4000, 3000);
    VImage noise = VImage::gaussnoise(4000, 3000, VImage::option()->set("sigma", 20.0));
    VImage r = xy[0] * (255.0 / 3999) + noise;
    VImage g = xy[1] * (255.0 / 2999) + noise;
    VImage b = (xy[0] + xy[1]) * (255.0 / 6998) - noise;
    // The noise pushes some values outside 0 to 255; the cast to bytes clips them.
    VImage img = r.bandjoin(g)
                     .bandjoin(b)
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                     .copy();
    // Orientation 6 means the picture is shown turned by a quarter, so 4000 x 3000 appears as 3000
    // x 4000. Fitted into 2560 that gives 3000 * 2560 / 4000 = 1920 wide.
    img.set("orientation", 6);
    img.jpegsave(file.c_str(), VImage::option()->set("Q", 90));
}

bool run_vipsthumbnail(const std::string& in, const std::string& out) {
    // libvips reads the save options from the brackets after the file name. No shell is involved,
    // so they need no quoting.
    std::string target = out + "[Q=80,strip]";
    const char* argv[] = {"vipsthumbnail", in.c_str(), "--size", "2560x2560", "-o", target.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    // A missing tool may show up as a spawn error or as a child that exits with 127; both give
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    if (VIPS_INIT("bench-picture-prep") != 0) {
        std::fprintf(stderr, "libvips did not start\n");
        return 1;
    }
    // mkdtemp writes the real name over the X's, so the string must be writable and holds the
    // folder's path afterwards.
    std::string pattern = (fs::temp_directory_path() / "drelt-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    fs::path dir = pattern;
    fs::path photo = dir / "photo.jpg";
    make_photo(photo);

    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        auto size = drelt::app::media_win::prepare_picture(photo, dir / "ours.webp");
        // The time is taken before the result is checked, so only the preparation is measured.
        ours.push_back(ms_since(start));
        if (!size) {
            std::fprintf(stderr, "prepare_picture failed: %s\n", size.error().c_str());
            return 1;
        }
    }
    bool have_tool = true;
    for (int i = 0; i < kRuns && have_tool; ++i) {
        // This time includes starting the process, which prepare_picture does not pay. The first
        // failure ends the loop; its time is stored too, but is not printed because have_tool is
        // then false.
        auto start = Clock::now();
        have_tool = run_vipsthumbnail(photo.string(), (dir / "theirs.webp").string());
        theirs.push_back(ms_since(start));
    }

    std::printf("picture preparation, 4000 x 3000 JPEG -> 1920 x 2560 WebP q80, median of %d\n", kRuns);
    std::printf("  media_win::prepare_picture  %8.1f ms  (%llu bytes)\n", median(ours),
                static_cast<unsigned long long>(fs::file_size(dir / "ours.webp")));
    if (have_tool) {
        std::printf("  vipsthumbnail (process)     %8.1f ms  (%llu bytes)\n", median(theirs),
                    static_cast<unsigned long long>(fs::file_size(dir / "theirs.webp")));
        // Above 1 means prepare_picture was slower.
        std::printf("  ratio ours / vipsthumbnail  %8.2f\n", median(ours) / median(theirs));
    } else {
        std::printf("  vipsthumbnail not found (package libvips-tools): no ratio\n");
    }
    // With an error code, a failed removal does not throw after the results are printed.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
