#pragma once
// The update repository's manifest and the version order. The repository (a build setting; DRELT_UPDATE_REPO
// points a test run elsewhere) serves "latest.json"; a release is offered when its version is newer than
// the running program's.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drelt/platform/result.hpp"

namespace drelt::core::update {

// "latest.json". Only `version` is required; the archive fields are empty when absent. `linux_path` is the
// manifest's "linux" (the archive this build installs) and `linux_sha256` its digest.
struct UpdateManifest {
    std::string version;
    std::string linux_path;
    std::string windows;
    std::string windows_sha256;
    std::string linux_sha256;
};

// The repository's address, ending in "/".
std::string repo();

// A version text as numbers: trimmed, split at ".", each piece an unsigned decimal ("+" allowed) or 0.
std::vector<std::uint64_t> version_numbers(std::string_view text);
// The candidate is strictly newer than the current version.
bool version_newer(std::string_view candidate, std::string_view current);

// The manifest from the answer's body; fails with the reader's text (a missing `version` names it).
Result<UpdateManifest, std::string> read_manifest(std::string_view body);

// Asks `repo` + "latest.json" (20 s for the whole exchange, the system's roots): the manifest when its
// release is newer than `current`, nothing when it is not, or the failure's text.
boost::asio::awaitable<Result<std::optional<UpdateManifest>, std::string>> check_update(std::string repo,
                                                                                      std::string current);

}  // namespace drelt::core::update
