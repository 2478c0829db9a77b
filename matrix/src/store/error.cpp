/*
 * Turns a store error into text: kind_name() answers a short fixed word for the kind, describe() a
 * readable sentence with the recorded cause behind it.
 */
#include "drelt/matrix/store/error.hpp"

namespace drelt::matrix::store {

const char* kind_name(StoreErrorKind kind) {
    switch (kind) {
        case StoreErrorKind::locked:
            return "locked";
        case StoreErrorKind::wrong_passphrase:
            return "wrong_passphrase";
        case StoreErrorKind::corrupt:
            return "corrupt";
        case StoreErrorKind::too_new:
            return "too_new";
        case StoreErrorKind::duplicate:
            return "duplicate";
        case StoreErrorKind::io:
            return "io";
    }
    // A value that no case names ends up here; without a default label, compilers can warn when a
    // new kind is left out of the switch.
    return "io";
}

std::string describe(const StoreError& error) {
    std::string head;
    switch (error.kind) {
        case StoreErrorKind::locked:
            head = "the local store is in use by another drelt process";
            break;
        case StoreErrorKind::wrong_passphrase:
            head = "the local store does not open with this passphrase";
            break;
        case StoreErrorKind::corrupt:
            head = "the local store is damaged or unreadable";
            break;
        case StoreErrorKind::too_new:
            head = "the local store was written by a newer drelt";
            break;
        case StoreErrorKind::duplicate:
            head = "the local store already holds this entry";
            break;
        case StoreErrorKind::io:
            head = "the local store cannot be read or written";
            break;
    }
    // A corrupt error with the cause "the store's salt has a wrong size" reads "the local store is
    // damaged or unreadable: the store's salt has a wrong size".
    if (error.cause.empty()) return head;
    return head + ": " + error.cause;
}

}  // namespace drelt::matrix::store
