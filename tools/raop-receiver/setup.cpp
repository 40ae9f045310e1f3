// SPDX-License-Identifier: MIT
#include "setup.h"

#include "hwaddr.h"

#include <raop.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace raop_receiver
{

namespace
{

// Creates `dir` and its missing parents, shortest prefix first, since mkdir() makes one level at a
// time: "/var/lib/x" gives "/var", "/var/lib" and "/var/lib/x". Starting at position 1 keeps the
// leading slash from yielding an empty part.
bool make_dirs(const std::string &dir, std::string &error)
{
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        // A level that already exists counts as done and keeps its mode; 0700 applies just to the
        // new ones.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A file that is missing or empty gives an empty string, which default_hwaddr() treats as an
// interface to pass over.
std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Writes `size` bytes of `data` to `path` unless the file exists, readable by the owner only: into
// PATH.tmp first, then linked to its name, so that no reader ever sees half a file. link() refuses
// to replace a file that another process wrote meanwhile; `created` is false then and that file
// stays.
bool write_new_file(const std::string &path, const void *data, size_t size, bool &created, std::string &error)
{
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open() has no effect on a PATH.tmp left by an earlier run, so fchmod()
    // sets it before any secret byte is written. fsync() comes before link(), so the final name
    // never appears ahead of its contents.
    bool wrote = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, data, size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    // Saved at once because close() and unlink() may overwrite errno.
    int write_errno = errno;
    if (fd >= 0) ::close(fd);
    if (!wrote) {
        ::unlink(tmp.c_str());
        error = "cannot write " + tmp + ": " + std::strerror(write_errno);
        return false;
    }
    int link_rc = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST is a success here: another process has supplied the file, and the caller learns it
    // from `created` being false.
    if (link_rc != 0 && link_errno != EEXIST) {
        error = "cannot write " + path + ": " + std::strerror(link_errno);
        return false;
    }
    created = link_rc == 0;
    return true;
}

int no_passphrase(char *, int, int, void *)
{
    return -1; // an encrypted key is refused, never asked for on the terminal
}

// The seed of the Ed25519 private key in the PEM text `pem`; false when it holds none.
bool seed_of_pem(const std::string &pem, IdentitySeed &seed)
{
    // The BIO reads straight from `pem` without copying it, so the text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr), EVP_PKEY_free);
    size_t length = seed.size();
    // The type is checked first because other key types, X25519 for one, also have a 32-byte raw
    // private key. `length` goes in as the room in `seed` and comes back as the size written.
    const bool good = key && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 &&
                      EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) == 1 &&
                      length == seed.size();
    if (!good) ERR_clear_error(); // what OpenSSL queued about the file is not the library's business
    return good;
}

// The identity in `path` (IdentityFile::read or unusable), or nullopt when there is no such file.
std::optional<IdentityFile> read_identity(const std::string &path, IdentitySeed &seed, std::string &error)
{
    constexpr size_t most = 16384; // a PEM Ed25519 key takes 119 bytes
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only ENOENT counts as no file. A file that exists but cannot be opened is reported as
    // unusable, so ensure_identity() does not go on to make a new identity for it.
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    int reason = errno;
    std::string pem;
    if (fd >= 0) {
        struct stat st = {};
        // Opening a directory read-only succeeds, so it has to be recognised here. This also
        // replaces the errno value taken above, which means nothing when open() succeeded.
        reason = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        char buffer[4096];
        ssize_t n = 0;
        // Reading stops once the text exceeds `most`, so at most 16384 + 4096 = 20480 bytes are
        // held even if the file is endless; the size test below then refuses it.
        while (reason == 0 && pem.size() <= most && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            pem.append(buffer, static_cast<size_t>(n));
        if (n < 0) reason = errno;
        OPENSSL_cleanse(buffer, sizeof buffer);
        ::close(fd);
    }
    if (reason != 0) {
        error = "cannot read the AirPlay 2 identity " + path + ": " + std::strerror(reason);
        return IdentityFile::unusable;
    }
    const bool good = pem.size() <= most && seed_of_pem(pem, seed);
    // The text holds the private key, so it is wiped whether or not it parsed.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (good) return IdentityFile::read;
    // A failed parse may have left bytes in `seed`; the caller gets zeros with `unusable`.
    seed.fill(0);
    error = path + ": cannot use this file as the AirPlay 2 identity (an unencrypted PEM Ed25519 private key "
                   "is needed, PKCS#8 \"BEGIN PRIVATE KEY\")";
    return IdentityFile::unusable;
}

// The PKCS#8 PEM text of the Ed25519 private key of `seed`; empty when OpenSSL fails.
std::string pem_of_seed(const IdentitySeed &seed)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    if (!key) return {};
    // "PrivateKeyInfo" selects unencrypted PKCS#8, a form that seed_of_pem() can read back.
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "PrivateKeyInfo",
                                      nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char *pem = nullptr;
    size_t pem_len = 0;
    if (!enc || OSSL_ENCODER_to_data(enc.get(), &pem, &pem_len) != 1) return {};
    std::string text(reinterpret_cast<const char *>(pem), pem_len);
    // The encoder allocated this buffer because `pem` was null, so it is released here, and zeroed
    // first as it holds the key.
    OPENSSL_clear_free(pem, pem_len);
    return text;
}

} // namespace

// Tries STATE_DIRECTORY, XDG_STATE_HOME and HOME in that order, passing over a value that is not
// an absolute path. It only builds the path; ensure_key() makes the directories. Empty with
// `error` set when no place is found.
std::string default_key_path(std::string &error)
{
    // systemd's StateDirectory= is made for the service and named here (a colon-separated list
    // when the unit names several; the first is this program's).
    const char *state_directory = std::getenv("STATE_DIRECTORY");
    if (state_directory && state_directory[0] == '/') {
        // Cuts at the first colon: "/var/lib/a:/var/lib/b" gives "/var/lib/a".
        const std::string dir(state_directory, std::strcspn(state_directory, ":"));
        return dir + "/key.pem";
    }
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/raop-receiver/key.pem";
    const char *home = std::getenv("HOME");
    struct stat st = {};
    if (!home || home[0] != '/') {
        error = "no place for the receiver's key: HOME is not set to an absolute path (set STATE_DIRECTORY "
                "or XDG_STATE_HOME, or give --key)";
        return {};
    }
    // Without this test ensure_key() would try to create the missing home directory itself, along
    // with the levels below it.
    if (::stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::string("no place for the receiver's key: the home directory ") + home +
                " does not exist (set STATE_DIRECTORY or XDG_STATE_HOME, or give --key)";
        return {};
    }
    return std::string(home) + "/.local/state/raop-receiver/key.pem";
}

// Makes a 2048-bit RSA key at `path` unless something is there already. An existing file is
// accepted without being opened; check_key_file() tests whether it can be read.
bool ensure_key(const std::string &path, bool &created, std::string &error)
{
    created = false;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT) {
        error = "cannot use " + path + ": " + std::strerror(errno);
        return false;
    }
    auto slash = path.rfind('/');
    // A bare "key.pem" or a file directly under "/" has no directory to make.
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), error)) return false;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) {
        error = "cannot generate an RSA key";
        return false;
    }
    // "type-specific" structure: the PKCS#1 RSAPrivateKey form ("BEGIN RSA PRIVATE KEY").
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific",
                                      nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char *pem = nullptr;
    size_t pem_len = 0;
    if (!enc || OSSL_ENCODER_to_data(enc.get(), &pem, &pem_len) != 1) {
        error = "cannot encode the RSA key";
        return false;
    }
    // A key that another process wrote meanwhile is used then.
    const bool wrote = write_new_file(path, pem, pem_len, created, error);
    OPENSSL_clear_free(pem, pem_len);
    return wrote;
}

// Opens the file rather than looking at its mode bits, so the answer holds for the user the
// process runs as. The contents are not examined.
bool check_key_file(const std::string &path, std::string &error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int reason = errno;
    struct stat st = {};
    if (fd >= 0) {
        reason = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
    }
    if (fd < 0 || reason != 0) {
        error = "cannot read the key file " + path + ": " + std::strerror(reason);
        return false;
    }
    return true;
}

// Puts the identity beside the key: "/a/key.pem" gives "/a/identity.pem", and a bare "key.pem"
// gives "identity.pem".
std::string identity_path(const std::string &key_path)
{
    const size_t slash = key_path.rfind('/');
    return slash == std::string::npos ? "identity.pem" : key_path.substr(0, slash + 1) + "identity.pem";
}

// Reads the identity, or generates a seed and stores it when there is no file. An unusable file is
// left untouched and reported. No directory is made here, so the parent must exist, as it does
// beside a key that ensure_key() has accepted.
IdentityFile ensure_identity(const std::string &path, IdentitySeed &seed, std::string &error)
{
    seed.fill(0);
    if (std::optional<IdentityFile> found = read_identity(path, seed, error)) return *found;
    if (raop_generate_identity(seed.data(), static_cast<int>(seed.size())) != 0) {
        error = "cannot make an AirPlay 2 identity: the random source failed";
        return IdentityFile::not_kept;
    }
    std::string pem = pem_of_seed(seed);
    bool created = false;
    const bool wrote = !pem.empty() && write_new_file(path, pem.data(), pem.size(), created, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (created) return IdentityFile::created;
    // The new seed did not reach the file, so it is dropped: either storing it failed, or another
    // process's identity takes its place.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!wrote) {
        if (pem.empty()) error = "cannot encode the AirPlay 2 identity";
        return IdentityFile::not_kept;
    }
    // Another process wrote one meanwhile: that one is used.
    if (std::optional<IdentityFile> found = read_identity(path, seed, error)) return *found;
    // Reached when the other process's file vanished again before it could be read, hence the
    // fixed ENOENT.
    error = "cannot read the AirPlay 2 identity " + path + ": " + std::strerror(ENOENT);
    return IdentityFile::unusable;
}

std::optional<HwAddr> parse_hwaddr(const std::string &text)
{
    const auto bytes = raop_tools::parse_hwaddr_bytes(text, 6);
    // The exact size guarantees that the copy below fills `addr` and does not run past it.
    if (!bytes || bytes->size() != 6) return std::nullopt;
    HwAddr addr{};
    std::copy(bytes->begin(), bytes->end(), addr.begin());
    return addr;
}

std::string format_hwaddr(const HwAddr &addr)
{
    // Six pairs of digits, five colons and the terminating null: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
                  addr[4], addr[5]);
    return buf;
}

// Picks the first Ethernet-like interface backed by a device, then the first one without, and last
// an address derived from the host name.
HwAddr default_hwaddr()
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir("/sys/class/net")) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    // readdir() promises no order; sorting makes the choice the same on each run while the
    // interfaces stay the same.
    std::sort(names.begin(), names.end());
    std::optional<HwAddr> fallback;
    for (const auto &name : names) {
        std::string base = "/sys/class/net/" + name;
        if (read_line(base + "/type") != "1") continue; // Ethernet-like interfaces only
        auto addr = parse_hwaddr(read_line(base + "/address"));
        // An all-zero address identifies nothing, so such an interface is passed over.
        if (!addr || std::all_of(addr->begin(), addr->end(), [](uint8_t b) { return b == 0; })) continue;
        // The "device" entry is present for interfaces with a device behind them; bridges and
        // other virtual ones lack it and serve only as the fallback.
        if (::access((base + "/device").c_str(), F_OK) == 0) return *addr;
        if (!fallback) fallback = addr;
    }
    if (fallback) return *fallback;
    // Zero-filled, with the last byte withheld from gethostname(), so the loop below finds a
    // terminator even if the name is cut short or the call fails.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    uint64_t h = 1469598103934665603ull;
    for (const char *p = host; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    HwAddr addr{};
    for (size_t i = 0; i < 6; i++)
        addr[i] = static_cast<uint8_t>(h >> (8 * i));
    // Sets bit 1 and clears bit 0 of the first byte: 0x55 becomes 0x57, then 0x56.
    addr[0] = static_cast<uint8_t>((addr[0] | 0x02) & ~0x01); // locally administered, unicast
    return addr;
}

} // namespace raop_receiver
