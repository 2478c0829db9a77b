#pragma once
// Reads the Curve25519 keys an Olm message carries (the base and identity keys of a pre-key message, the
// ratchet key of every message) so that weak keys are refused before libolm computes with them.
#include <string_view>

namespace drelt::matrix::crypto {

// True when every key in the message is a usable Curve25519 key and a pre-key message names
// `sender_key` as its identity key. Malformed messages are false.
bool olm_message_keys_usable(int type, std::string_view body_b64, std::string_view sender_key_b64);

}  // namespace drelt::matrix::crypto
