// SPDX-License-Identifier: MIT
#include "setup.h"

#include "hwaddr.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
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

// Creates each leading part in turn: "/var/lib" makes "/var" and then "/var/lib". Starting at 1
// skips the leading slash. Parts that already exist are accepted and keep their mode; new ones are
// open to the owner only.
bool make_dirs(const std::string &dir, std::string &error)
{
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// A file that is missing or cannot be read gives an empty string, which default_hwaddr() treats as
// no match.
std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

// Tries STATE_DIRECTORY, XDG_STATE_HOME and HOME in that order, passing over values of the first
// two that are not absolute. It only names the path; ensure_key() creates the directories. An
// empty result means `error` is set.
std::string default_key_path(std::string &error)
{
    // systemd's StateDirectory= is made for the service and named here (a colon-separated list
    // when the unit names several; the first is this program's).
    const char *state_directory = std::getenv("STATE_DIRECTORY");
    if (state_directory && state_directory[0] == '/') {
        // strcspn() gives the length up to the first colon, or the whole length without one:
        // "/var/lib/a:/var/lib/b" gives "/var/lib/a".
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
    // Checked because make_dirs() would otherwise try to create the missing home directory itself.
    if (::stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = std::string("no place for the receiver's key: the home directory ") + home +
                " does not exist (set STATE_DIRECTORY or XDG_STATE_HOME, or give --key)";
        return {};
    }
    return std::string(home) + "/.local/state/raop-receiver/key.pem";
}

// A path that already exists is left untouched and its contents are not examined. A new key is
// written in full under a temporary name and then linked into place, so no reader finds half a key
// at `path`. `created` is true only when this call put the key there.
bool ensure_key(const std::string &path, bool &created, std::string &error)
{
    created = false;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // Only a missing file leads to a new key. With another error, such as a denied permission, a
    // key may well be there.
    if (errno != ENOENT) {
        error = "cannot use " + path + ": " + std::strerror(errno);
        return false;
    }
    auto slash = path.rfind('/');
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
    // In the same directory as the key, since link() cannot cross file systems.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The mode given to open() applies only to a file it creates, so fchmod() also covers a
    // leftover temporary file. fsync() puts the contents on disk before the final name appears.
    bool wrote = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                 ::write(fd, pem, pem_len) == static_cast<ssize_t>(pem_len) && ::fsync(fd) == 0;
    // Saved because close() and unlink() may change errno before the message is built.
    int write_errno = errno;
    if (fd >= 0) ::close(fd);
    // Wipes the private key's text from memory before freeing it.
    OPENSSL_clear_free(pem, pem_len);
    if (!wrote) {
        ::unlink(tmp.c_str());
        error = "cannot write " + tmp + ": " + std::strerror(write_errno);
        return false;
    }
    // link() refuses to replace a key that another process wrote meanwhile; that key is used then.
    int link_rc = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST counts as success: another process was quicker, its key stays, and `created` becomes
    // false.
    if (link_rc != 0 && link_errno != EEXIST) {
        error = "cannot write " + path + ": " + std::strerror(link_errno);
        return false;
    }
    created = link_rc == 0;
    return true;
}

bool check_key_file(const std::string &path, std::string &error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int reason = errno;
    struct stat st = {};
    if (fd >= 0) {
        // Opening a directory for reading succeeds, so it has to be recognised here. Otherwise
        // `reason` becomes 0 and replaces the errno saved after open().
        reason = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
    }
    if (fd < 0 || reason != 0) {
        error = "cannot read the key file " + path + ": " + std::strerror(reason);
        return false;
    }
    return true;
}

std::optional<HwAddr> parse_hwaddr(const std::string &text)
{
    const auto bytes = raop_tools::parse_hwaddr_bytes(text, 6);
    if (!bytes || bytes->size() != 6) return std::nullopt;
    HwAddr addr{};
    std::copy(bytes->begin(), bytes->end(), addr.begin());
    return addr;
}

std::string format_hwaddr(const HwAddr &addr)
{
    // Six pairs of digits, five colons and the final zero: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3],
                  addr[4], addr[5]);
    return buf;
}

// Prefers the first interface by name that has a device behind it, then the first other usable
// one, and last an address made from the host name.
HwAddr default_hwaddr()
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir("/sys/class/net")) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    // readdir() promises no order; sorting makes the choice the same on each run with the same
    // interfaces.
    std::sort(names.begin(), names.end());
    std::optional<HwAddr> fallback;
    for (const auto &name : names) {
        std::string base = "/sys/class/net/" + name;
        if (read_line(base + "/type") != "1") continue; // Ethernet-like interfaces only
        auto addr = parse_hwaddr(read_line(base + "/address"));
        if (!addr || std::all_of(addr->begin(), addr->end(), [](uint8_t b) { return b == 0; })) continue;
        // Interfaces backed by hardware have a "device" entry in sysfs; bridges and other virtual
        // ones do not and serve as the fallback.
        if (::access((base + "/device").c_str(), F_OK) == 0) return *addr;
        if (!fallback) fallback = addr;
    }
    if (fallback) return *fallback;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The hash depends on the host name alone, so the address stays the same between runs until
    // the host is renamed. Its low 48 bits become the six bytes, lowest first.
    uint64_t h = 1469598103934665603ull;
    for (const char *p = host; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    HwAddr addr{};
    for (size_t i = 0; i < 6; i++)
        addr[i] = static_cast<uint8_t>(h >> (8 * i));
    // For example 0x45 becomes 0x47 with the local bit set, then 0x46 with the multicast bit
    // cleared.
    addr[0] = static_cast<uint8_t>((addr[0] | 0x02) & ~0x01); // locally administered, unicast
    return addr;
}

} // namespace raop_receiver
