// Chat alerts and the missed-call marks.
#include "drelt/core/chats/alerts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"

namespace drelt::core::lib {

std::optional<nlohmann::ordered_json> alert_payload(const RoomRow& row, const std::optional<PreviousMark>& previous,
                                                    std::uint64_t start_ms, const std::vector<std::string>& muted) {
    // Without an earlier mark there is nothing to compare with, so a room met for the first time
    // stays silent.
    if (!previous) return std::nullopt;
    if (row.admin || row.own_last) return std::nullopt;
    // The mark holds the unread count and the time, and both must have grown. From a mark of 2
    // unread at 1000, a row with 3 unread at 1000 raises nothing; 3 at 1001 does.
    if (row.unread <= previous->first || row.ts <= previous->second) return std::nullopt;
    // Messages older than start_ms stay silent, and so do rows for which build_row found no alert
    // text.
    if (row.ts < start_ms || !row.alert_text) return std::nullopt;
    // Muting holds only for group chats, and a mention gets through it. A direct chat alerts even
    // when its id is in the list.
    if (!row.dm && !row.mentions_me && std::find(muted.begin(), muted.end(), row.id) != muted.end())
        return std::nullopt;
    nlohmann::ordered_json p;
    p["room"] = row.id;
    p["title"] = row.dm ? row.sender_name : row.name;
    // In a direct chat the title already names the sender; in a group the name goes before the
    // text.
    p["body"] = row.dm ? *row.alert_text : row.sender_name + ": " + *row.alert_text;
    p["unread"] = row.unread;
    p["dm"] = row.dm;
    return p;
}

void raise_alert(const EventSink& sink, const RoomRow& row, const std::optional<PreviousMark>& previous,
                 std::uint64_t start_ms, const std::vector<std::string>& muted) {
    auto payload = alert_payload(row, previous, start_ms, muted);
    if (payload && sink) sink("alert", *payload);
}

void mark_missed_call(Core& core, const std::string& room) {
    core.change_missed([&](std::set<std::string>& set) {
        // A room already marked changes nothing, so a second missed call in it costs neither a
        // journal line nor a write of the file.
        if (!set.insert(room).second) return;
        journal::write(false, "пропущенный звонок — в непрочитанные, таких чатов " + std::to_string(set.size()));
        save_missed(set);
    });
}

// Writes a temporary file beside the target and renames it over, so a failure at any step leaves
// the former file whole. Failures go to the journal only; the caller is not told.
void save_missed(const std::set<std::string>& rooms, const std::filesystem::path& file) {
    const std::string text = nlohmann::json(std::vector<std::string>(rooms.begin(), rooms.end())).dump();
    auto failed = [](const std::string& why) { journal::write(true, "missed.json не записался: " + why); };
    if (file.empty()) return failed("нет папки данных");
    const std::filesystem::path tmp = file.string() + ".tmp";
    // O_TRUNC clears what an interrupted run may have left in the temporary file, and 0600 keeps
    // it to its owner.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each turn goes on from done.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close and unlink may overwrite errno, so it is saved first.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failed(std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file. close runs even when fsync failed, and the earlier error is the one
    // reported.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        const int err = synced != 0 ? synced : closed;
        ::unlink(tmp.c_str());
        return failed(std::strerror(err));
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failed(std::strerror(err));
    }
}

}  // namespace drelt::core::lib
