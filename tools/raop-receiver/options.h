// SPDX-License-Identifier: MIT
// The receiver program's settings: the command line and the configuration files. A configuration
// file holds one setting a line, named like the long option ("name = Kitchen", "no-dnssd"); blank
// lines and lines starting with '#' are skipped. The installation's raop-receiver.conf (in its
// configuration directory, /etc for the package) is read first, then
// $XDG_CONFIG_HOME/raop-receiver.conf (~/.config when unset), then the command line: a later
// setting replaces an earlier one. --config FILE reads FILE instead of both files.
#pragma once

#include "host.h"

#include <string>
#include <vector>

namespace raop_receiver
{

struct Options {
    std::string name;
    std::string hwaddr;
    long port = 5000;
    std::string password;
    bool has_password = false;
    std::string pin; // empty: the library's (3939, or the password)
    std::string key;
    long max_clients = 8;
    // A new sender while another plays takes over (true) or is refused.
    bool second_sender_takes_over = true;
    std::string output;
    bool dnssd = true;
    bool airplay = true;
    bool announce_rsa = false;      // et=0,1 instead of et=0
    bool announce_airplay2 = false; // AirPlay 2 in the _airplay._tcp TXT record
    HostOptions host;
};

// The configuration files read when there is no --config, in the order they are read.
std::vector<std::string> default_config_files();

// Applies the settings of the configuration file `path` to `options`. A file that does not exist
// is skipped unless `must_exist`. False with `error` set ("PATH:LINE: what is wrong") otherwise.
bool read_config_file(const std::string &path, bool must_exist, Options &options, std::string &error);

// The settings of the configuration files and then of the command line. Prints the help or the
// version and exits 0 for --help and --version; prints one line and exits 2 for a bad command line
// or configuration file.
Options read_options(int argc, char **argv);

} // namespace raop_receiver
