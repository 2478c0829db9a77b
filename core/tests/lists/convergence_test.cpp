// Three replicas of one list edited with skewed clocks, their snapshots exchanged in random orders,
// duplicated and dropped: once every snapshot has gone round, all hold the same entries. Seeded; the seed
// is printed, and DRELT_LISTS_SEED runs one again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "drelt/core/lists/listdata.hpp"
#include "drelt/core/lists/lists.hpp"

namespace drelt::core::listdata {
namespace {

using nlohmann::json;

// Times here are in milliseconds.
constexpr std::uint64_t hour = 3'600'000;
constexpr std::uint64_t day = 24 * hour;

struct Replica {
    ListDoc doc;
    // Milliseconds added to the world's time to give this replica's own clock; it may be negative.
    std::int64_t skew = 0;
    std::string dev;
};

struct Message {
    std::string text;  // the event as it travels
};

// Holds the replicas, one true time and the snapshots under way. All chance comes from rng_, so in
// the same build a seed replays the same edits, deliveries and losses.
class World {
public:
    explicit World(std::uint64_t seed) : rng_(seed) {
        for (int i = 0; i < 3; ++i) {
            Replica r;
            r.skew = pick(-5000, 5000);
            r.dev = "0000000" + std::to_string(i);
            replicas_.push_back(std::move(r));
        }
        replicas_[0].skew = replicas_[1].skew;  // two clocks alike, so the same millisecond happens often
    }

    // Of 100 steps about 35 edit, 20 post, 37 deliver and 8 lose a snapshot. A failed ASSERT
    // leaves just the function it stands in, so the loop runs on and the caller has to ask for
    // fatal failures afterwards.
    void run(int steps) {
        for (int s = 0; s < steps; ++s) {
            advance();
            const int what = pick(0, 99);
            Replica& r = replicas_[pick(0, 2)];
            if (what < 35) edit(r);
            else if (what < 55) post(r);
            else if (what < 92) deliver_some();
            else if (!net_.empty()) net_.erase(net_.begin() + pick(0, static_cast<int>(net_.size()) - 1));
        }
    }

    // The clocks agree from here on; every replica posts and every post reaches everyone, twice over.
    void settle() {
        // With clocks apart, one replica could prune a tombstone at the age limit while another
        // still keeps it, and the final comparison would fail for that alone.
        for (auto& r : replicas_) r.skew = 0;
        advance();
        // Time stands still during the rounds. Each one drops what was under way and makes 3 posts
        // with 3 receivers each, the sender among them: 9 deliveries in random order.
        for (int round = 0; round < 3; ++round) {
            net_.clear();
            for (auto& r : replicas_) post(r);
            std::vector<std::pair<std::size_t, std::size_t>> order;
            for (std::size_t m = 0; m < net_.size(); ++m)
                for (std::size_t to = 0; to < replicas_.size(); ++to) order.emplace_back(m, to);
            std::shuffle(order.begin(), order.end(), rng_);
            for (auto [m, to] : order) receive(replicas_[to], net_[m]);
        }
    }

    // id -> (tombstone, canonical text) of one replica.
    std::map<std::string, std::pair<bool, std::string>> entries(std::size_t i) const {
        // Keyed by id, so the order of entries within a document does not count as a difference.
        std::map<std::string, std::pair<bool, std::string>> out;
        for (const auto& e : replicas_[i].doc.items) out[id_of(e)] = {false, canonical_json(e)};
        for (const auto& e : replicas_[i].doc.gone) out[id_of(e)] = {true, canonical_json(e)};
        return out;
    }
    const std::vector<Replica>& replicas() const { return replicas_; }
    // Added as signed numbers because of negative skews: 1'700'000'000'000 with -5000 gives
    // 1'699'999'995'000.
    std::uint64_t now(const Replica& r) const { return static_cast<std::uint64_t>(static_cast<std::int64_t>(t_) + r.skew); }
    std::size_t rejected_old() const { return rejected_old_; }
    std::size_t same_ms_conflicts() const { return same_ms_; }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Steps of 0 to 2 ms let edits share a millisecond. The jumps of hours and days carry entries
    // past the 14 and 60 day limits: in 2000 steps about 100 are long ones of 5 to 20 days.
    void advance() {
        const int r = pick(0, 99);
        if (r < 70) t_ += static_cast<std::uint64_t>(pick(0, 2));
        else if (r < 95) t_ += static_cast<std::uint64_t>(pick(1, 48)) * hour;
        else t_ += static_cast<std::uint64_t>(pick(5, 20)) * day;
    }

    // One time in ten, and for an empty list, the word none is given instead of an id from the
    // list.
    std::string any_id(const Replica& r) {
        if (r.doc.items.empty() || pick(0, 9) == 0) return "none";
        return id_of(r.doc.items[static_cast<std::size_t>(pick(0, static_cast<int>(r.doc.items.size()) - 1))]);
    }

    // The names differ by case, outer spaces or Ё against е, and one is blank; the numbers go
    // below zero. Results are ignored, since an edit that changes nothing is a fair step here.
    void edit(Replica& r) {
        static const char* names[] = {"хлеб", "Хлеб ", "молоко", "Ёлка", "елка", "соль", "  "};
        static const char* heads[] = {"", "Дом", " Дом ", "Дача"};
        const std::uint64_t n = now(r);
        switch (pick(0, 7)) {
            case 0: add_shop(r.doc.items, names[pick(0, 6)], pick(-1, 3) * 0.5, pick(-1, 2) * 10.0, n); break;
            case 1: add_task(r.doc.items, names[pick(0, 6)], heads[pick(0, 3)], n); break;
            case 2:
            case 3: toggle(r.doc.items, any_id(r), n); break;
            case 4: {
                json patch = {{"name", names[pick(0, 6)]}, {"qty", pick(0, 4)}};
                update(r.doc.items, any_id(r), patch, n);
                break;
            }
            case 5: remove(r.doc, any_id(r), n); break;
            case 6: clear_done(r.doc, pick(0, 1) ? std::optional<std::string>(heads[pick(0, 3)]) : std::nullopt, n); break;
            case 7: regroup(r.doc.items, heads[pick(0, 3)], heads[pick(0, 3)], n); break;
        }
    }

    void post(Replica& r) {
        // Pruned by the sender's own clock, which may differ from the receiver's by up to ten
        // seconds.
        prune(r.doc, now(r));
        auto fitted = lists::fit_snapshot("shop", r.doc, r.dev);
        ASSERT_TRUE(fitted.content.has_value());
        // Sent as text, so the receiver goes through parsing and shares no data with the sender.
        net_.push_back({json{{"content", *fitted.content}}.dump()});
    }

    void deliver_some() {
        if (net_.empty()) return;
        const auto m = static_cast<std::size_t>(pick(0, static_cast<int>(net_.size()) - 1));
        receive(replicas_[static_cast<std::size_t>(pick(0, 2))], net_[m]);
        // Two times in three the snapshot stays, so it can arrive again later, after newer ones or
        // at the same replica.
        if (pick(0, 2) == 0) net_.erase(net_.begin() + static_cast<std::ptrdiff_t>(m));  // else it comes again
    }

    void receive(Replica& r, const Message& m) {
        auto snap = lists::parse_snapshot(m.text);
        ASSERT_TRUE(snap.has_value());
        // Read once, so merging, pruning and the checks judge ages by the same moment.
        const std::uint64_t n = now(r);
        // Counted before the merge, because afterwards the refused tombstones leave no trace in
        // the document.
        for (const auto& t : snap->doc.gone)
            if (time_of(t, "u") + keep_tombstone_ms < n) ++rejected_old_;
        // Counts pairs with the same id and stamp but different text, where the time alone cannot
        // pick a winner.
        for (const auto& incoming : snap->doc.items)
            for (const auto& local : r.doc.items)
                if (id_of(local) == id_of(incoming) && time_of(local, "u") == time_of(incoming, "u") &&
                    canonical_json(local) != canonical_json(incoming))
                    ++same_ms_;
        ListDoc before = r.doc;
        merge_doc(r.doc, snap->doc, n);
        prune(r.doc, n);
        for (const auto& t : r.doc.gone) {
            // The limits are inclusive: a tombstone exactly 60 days old may stay, and one exactly
            // 14 days old may still carry its copy.
            ASSERT_GE(time_of(t, "u") + keep_tombstone_ms, n) << "a tombstone past 60 days was kept";
            if (time_of(t, "u") + keep_item_ms < n) {
                ASSERT_FALSE(t.contains("it")) << "an item copy past 14 days";
            }
        }
        // Every entry that changed hands outranks what it replaced.
        for (const auto& e : r.doc.items) check_not_lower(before, e, false);
        for (const auto& e : r.doc.gone) check_not_lower(before, e, true);
    }

    // Compares pairs of stamp and kind, where false sorts below true. A tombstone at 2000 may
    // replace an item at 2000, but not the other way round. An id that was not there before passes
    // unchecked.
    static void check_not_lower(const ListDoc& before, const json& e, bool tomb) {
        const std::string id = id_of(e);
        for (const auto* list : {&before.items, &before.gone})
            for (const auto& old : *list)
                if (id_of(old) == id) {
                    // Pruning may strip `it` from a tombstone; only stamps and kinds are compared then.
                    const bool old_tomb = list == &before.gone;
                    ASSERT_GE(std::make_pair(time_of(e, "u"), tomb), std::make_pair(time_of(old, "u"), old_tomb))
                        << e.dump() << " replaced " << old.dump();
                }
    }

    std::mt19937_64 rng_;
    std::vector<Replica> replicas_;
    std::vector<Message> net_;
    std::uint64_t t_ = 1'700'000'000'000;
    std::size_t rejected_old_ = 0;
    std::size_t same_ms_ = 0;
};

// Text that does not start with a number gives seed 0.
std::uint64_t base_seed() {
    if (const char* s = std::getenv("DRELT_LISTS_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

// Summed over both batches of seeds, to show at the end that the hard cases really came up.
struct Reached {
    std::size_t old_refused = 0, conflicts = 0, entries = 0;
};

// Runs twelve worlds with seeds base to base + 11, so base 1 covers 1 to 12. The trace names the
// seed of a failing world; given as the base, that seed comes first.
void converge_from(std::uint64_t base, Reached& reached) {
    for (std::uint64_t k = 0; k < 12; ++k) {
        const std::uint64_t seed = base + k;
        SCOPED_TRACE("seed " + std::to_string(seed));
        World w(seed);
        w.run(2000);
        if (::testing::Test::HasFatalFailure()) return;
        w.settle();
        if (::testing::Test::HasFatalFailure()) return;
        const auto first = w.entries(0);
        EXPECT_EQ(w.entries(1), first);
        EXPECT_EQ(w.entries(2), first);
        reached.entries += first.size();
        // Merging again changes nothing anywhere.
        for (const auto& to : w.replicas())
            for (const auto& from : w.replicas()) {
                // A copy, because merge_doc changes its first argument. A result of 0 means no
                // entry was altered, also when a replica is merged with itself.
                ListDoc copy = to.doc;
                EXPECT_EQ(merge_doc(copy, from.doc, w.now(to)), 0u);
            }
        reached.old_refused += w.rejected_old();
        reached.conflicts += w.same_ms_conflicts();
    }
}

// A fixed run of seeds known to reach the cases the test is about, then a fresh run each time: a random
// base alone may miss a case now and then and fail for it.
TEST(Convergence, ThreeReplicasEndWithTheSameEntries) {
    Reached reached;
    converge_from(1, reached);
    if (HasFatalFailure()) return;
    const std::uint64_t base = base_seed();
    std::printf("convergence seed %llu (DRELT_LISTS_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(base));
    RecordProperty("seed", std::to_string(base));
    converge_from(base, reached);
    if (HasFatalFailure()) return;
    EXPECT_GT(reached.old_refused, 0u) << "no tombstone past 60 days was ever offered";
    EXPECT_GT(reached.conflicts, 0u) << "no two versions ever shared a millisecond";
    // Over 24 worlds; without it, replicas that all ended empty would count as agreeing.
    EXPECT_GT(reached.entries, 12u);
}

// Removal on one device and an edit on another in the same millisecond: the removal stays everywhere.
TEST(Convergence, RemovalBeatsAnEditOfTheSameMillisecond) {
    for (bool removal_first : {true, false}) {
        ListDoc a, b;
        ASSERT_TRUE(add_shop(a.items, "хлеб", 1, -1, 1000));
        merge_doc(b, a, 1000);
        const std::string id = id_of(a.items[0]);
        ASSERT_TRUE(remove(a, id, 2000));
        ASSERT_TRUE(update(b.items, id, json{{"name", "батон"}}, 2000));
        // Guards the setup: with unequal stamps the later one would win and the tie would go
        // untested.
        ASSERT_EQ(time_of(a.gone[0], "u"), time_of(b.items[0], "u"));
        // Works on copies, with the removal once on the receiving side of the first merge and once
        // on the giving side. The second merge passes back the result of the first.
        ListDoc x = removal_first ? a : b, y = removal_first ? b : a;
        merge_doc(x, y, 2000);
        merge_doc(y, x, 2000);
        for (const auto* d : {&x, &y}) {
            EXPECT_TRUE(d->items.empty());
            // Exactly one tombstone: the removal is neither lost nor recorded twice.
            ASSERT_EQ(d->gone.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace drelt::core::listdata
