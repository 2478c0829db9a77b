#pragma once
// The recovery key as users see it: 0x8B 0x01, the 32-byte key, a parity byte (XOR of all before it), in
// Base58 with the Bitcoin alphabet, a space after every 4th character.
#include <string_view>

#include "drelt/matrix/secrets/bytes.hpp"

namespace drelt::matrix::secrets {

SecureString encode_recovery_key(const Key32& key);

// White space anywhere (spaces, tabs, line breaks, and the other Unicode white space) is disregarded.
Outcome<Key32> decode_recovery_key(std::string_view text);

// The typed form cleaned up: runs of white space become one space, none at either end.
SecureString normalise_key_text(std::string_view text);

}  // namespace drelt::matrix::secrets
