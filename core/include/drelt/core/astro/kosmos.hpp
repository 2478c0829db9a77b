#pragma once
// The astrology news: the feed of posts (feed.json), the articles with the sky of the stored city, and
// their pictures (cached beside the feed). Everything is asked through the helper service's relay first
// and from the news service itself when the relay gives no answer; neither route carries authorization.
//
// Locks: the feed lock (an AsyncMutex) serialises `kosmos` from its freshness test to its answer, across
// the fetch; the remembered failure and the article cache have their own short thread locks, never held
// across a wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drelt/core/astro/sky.hpp"
#include "drelt/core/base/chain_error.hpp"
#include "drelt/core/base/service_client.hpp"
#include "drelt/core/media/media_commands.hpp"
#include "drelt/platform/result.hpp"

namespace drelt::core::kosmos {

inline constexpr std::chrono::seconds timeout{25};
inline constexpr std::int64_t feed_fresh_s = 1800;
inline constexpr std::int64_t failure_pause_s = 60;
inline constexpr std::int64_t article_kept_s = 1799;
inline constexpr std::uint64_t max_picture = 8'388'608;
inline constexpr const char* too_big_text = "картинка больше 8 МБ";
inline constexpr const char* bad_slug_text = "неверная статья";
inline constexpr const char* empty_text = "пустой ответ";
inline constexpr const char* unknown_picture_text = "такой картинки в астроновостях нет";

// A news request's error: a final one (the service said `success` false) is not tried elsewhere.
struct NewsError {
    ChainError error;
    bool final = false;
};

std::filesystem::path cache_dir();  // "kosmos" in the data folder
std::filesystem::path feed_path();  // feed.json in it
std::optional<nlohmann::json> read_feed();
// `week`, then `upcoming`, then `past`.
std::vector<nlohmann::json> split_feed(const nlohmann::json& feed);
// `imageUrl` when it is a text beginning "https://"; else none.
std::optional<std::string> image_url(const nlohmann::json& post);
// 16 hex digits of FNV-1a 64 of the URL, ".svg" or ".img".
std::string image_file(const std::string& url);
// Removes from the folder every file the feed's pictures and feed.json do not name.
void prune_pictures(const nlohmann::json& feed);
std::optional<std::string> last_error();

Result<std::string, std::string> service_url(const std::string& path, const sky::Query& query);
// The news service's own client: the system roots (and the test authority, when set), 25 s.
boost::asio::awaitable<Result<std::shared_ptr<lib::ServiceClient>, std::string>> direct_client();
// One GET: `data` of a successful answer, or an error.
boost::asio::awaitable<Result<nlohmann::json, NewsError>> get_json(lib::ServiceClient& client, std::string url);
// The relay, then the direct URL when the relay gives no answer.
boost::asio::awaitable<Result<nlohmann::json, ChainError>> via_service(std::string direct, std::string path,
                                                                      sky::Query query);

// The command `kosmos`: {feed, error}, always an answer.
boost::asio::awaitable<nlohmann::ordered_json> feed(bool force);

// --- articles and pictures -----------------------------------------------------------------------------
bool good_slug(const std::string& slug);
// "55.76,37.62" of the stored city; "" without city.json.
std::string place_text();
boost::asio::awaitable<Result<nlohmann::json, std::string>> article(std::string slug);

bool is_svg(std::span<const std::uint8_t> bytes);
std::string svg_data_url(std::span<const std::uint8_t> bytes);
boost::asio::awaitable<Result<std::string, ChainError>> download_image(lib::ServiceClient& client, std::string url);
// The command `kosmos_img`: a data URL; `reduce` (the shell's WebP picture) runs on `blocking`.
boost::asio::awaitable<Result<std::string, std::string>> image(std::string url, lib::ReducePicture reduce,
                                                              boost::asio::any_io_executor blocking);

}  // namespace drelt::core::kosmos
