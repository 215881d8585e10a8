// SPDX-License-Identifier: MIT
// Why a device file cannot be opened, as far as groups go. A login's groups are fixed when
// it starts: a user added to a group afterwards is in the group database but not in the
// groups of this process until the next login, and the advice differs.
#pragma once

#include <sys/types.h>

#include <string>

namespace bno055tool {

// The user of this process is a member of `gid` by the group database (the primary group in
// the passwd entry, or listed in the group entry): what a new login would get.
bool userInGroupDatabase(gid_t gid);

// This process holds `gid`, as its effective group or a supplementary one.
bool processHoldsGroup(gid_t gid);

// The user is in the group by the database but this login predates it.
bool loginPredatesGroup(gid_t gid);

}  // namespace bno055tool
