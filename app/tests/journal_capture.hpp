/*
 * Lines arrive through a plain static function, so they gather in one mutex-guarded static list.
 * Constructing a capture empties that list and installs the writer; destroying it removes the
 * writer, so two overlapping captures would disturb each other.
 */
#pragma once
// Collects the shell's journal lines in a test.
#include <mutex>
#include <string>
#include <vector>

#include "base/panic.hpp"

struct JournalCapture {
    static std::mutex& m() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void write(bool error, std::string_view text) {
        std::lock_guard lock(m());
        lines().push_back((error ? "! " : "") + std::string(text));
    }
    JournalCapture() {
        std::lock_guard lock(m());
        lines().clear();
        drelt::app::set_journal_writer(&JournalCapture::write);
    }
    ~JournalCapture() { drelt::app::set_journal_writer(nullptr); }
    std::vector<std::string> taken() {
        std::lock_guard lock(m());
        return lines();
    }
};
