/*
 * Points XDG_DATA_HOME at a temporary folder, creates the core on first use, sends edits through
 * apply_op, and lets a test check the outcome in lists.json or in the journal lines since a mark.
 */
#pragma once
// What the lists tests share: a core over a data folder of its own, edits, and journal checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "drelt/core/lists/lists.hpp"
#include "drelt/core/state/core.hpp"
#include "../support.hpp"

namespace drelt::core::test {

inline bool journal_has(std::size_t mark, const std::string& text) {
    for (const auto& l : journal_lines_since(mark))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class ListsTest : public ::testing::Test {
protected:
    ListsTest() : data_("XDG_DATA_HOME", dir_.path().string()) {}

    std::shared_ptr<Core> core() {
        if (!core_) core_ = Core::create({});
        return core_;
    }
    std::filesystem::path file() const { return dir_.path() / "drelt" / "lists.json"; }
    nlohmann::json stored() const { return nlohmann::json::parse(read_file(file())); }
    nlohmann::json act(const char* kind, const nlohmann::json& op) {
        auto r = lists::apply_op(*core(), kind, op);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? *r : nlohmann::json();
    }

    // The order matters: dir_ must exist before data_ takes its path, and destruction runs
    // backwards, so the fixture lets go of the core first.
    TempDir dir_;
    ScopedEnv data_;
    std::shared_ptr<Core> core_;
};

}  // namespace drelt::core::test
