// SPDX-License-Identifier: MIT
/* raop_identity: what the receiver's RTSP dialogue reads of its AirPlay 2 pairing settings
 * (raop_set_pairing_pin, raop_set_identity and the password of raop_start). They change only while
 * the receiver is stopped, so the server thread reads them without a lock. Not exported. */
#ifndef RAOP_RAOP_IDENTITY_H
#define RAOP_RAOP_IDENTITY_H

#include "identity.h"
#include "raop.h"

#include <string>

// The PIN pair-setup checks, by the rule of raop_set_pairing_pin: the host's PIN, else the
// password, else "3939" (a host's "3939" counts only without a password). Throws std::bad_alloc.
std::string raop_pairing_pin(const raop_t *raop);

// The receiver's long-term identity: the host's (raop_set_identity), else the one raop_init made.
const identity &raop_identity(const raop_t *raop);

#endif
