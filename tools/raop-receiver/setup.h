// SPDX-License-Identifier: MIT
// Start-up chores of the receiver program: the RSA key file (found, or made on first run), the
// AirPlay 2 identity kept next to it, and the hardware address to announce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace raop_receiver
{

// Where the key is kept without --key: $STATE_DIRECTORY/key.pem (systemd's StateDirectory=), else
// $XDG_STATE_HOME/raop-receiver/key.pem, else $HOME/.local/state/raop-receiver/key.pem. Relative
// values are passed over. Empty with `error` set when none can be used: a HOME that does not exist
// is not made, and the current directory is never used.
std::string default_key_path(std::string &error);

// Makes sure `path` holds a key: when the file does not exist, generates a 2048-bit RSA key and
// writes it there as PKCS#1 PEM, readable by the owner only (directories made as needed, 0700).
// Returns false with `error` set on failure; `created` tells whether a new key was written.
bool ensure_key(const std::string &path, bool &created, std::string &error);

// Whether `path` can be read as a file: false with `error` set ("cannot read the key file PATH:
// <reason>") when it cannot be opened or is a directory.
bool check_key_file(const std::string &path, std::string &error);

// The receiver's AirPlay 2 identity: the 32-byte seed of its Ed25519 private key.
using IdentitySeed = std::array<uint8_t, 32>;

// Where the identity is kept: identity.pem in the directory of the key file `key_path`.
std::string identity_path(const std::string &key_path);

// What ensure_identity did.
enum class IdentityFile {
    read,     // `seed` holds the identity of the file
    created,  // there was no file: `seed` holds a new identity, written there
    not_kept, // there was no file and none could be made there (`error`); `seed` is zeros
    unusable, // the file cannot be read or holds no Ed25519 private key (`error`); `seed` is zeros
};

// Reads the identity in `path`, an unencrypted Ed25519 private key in PKCS#8 PEM ("BEGIN PRIVATE
// KEY"; `openssl genpkey -algorithm ed25519` writes one). When the file does not exist, makes a new
// identity (raop_generate_identity) and writes it there readable by the owner only, as ensure_key
// writes a key.
IdentityFile ensure_identity(const std::string &path, IdentitySeed &seed, std::string &error);

using HwAddr = std::array<uint8_t, 6>;

// Six bytes by the hardware-address rule of both programs (tools/common/hwaddr.h):
// "aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF" or "aabbccddeeff".
std::optional<HwAddr> parse_hwaddr(const std::string &text);
std::string format_hwaddr(const HwAddr &addr);

// The MAC address of the first real network interface (by name order, loopback and all-zero
// addresses skipped, interfaces backed by a device preferred). When there is none, an address
// derived from the host name with the locally administered bit set, so it stays the same.
HwAddr default_hwaddr();

} // namespace raop_receiver
