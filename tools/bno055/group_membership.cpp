// SPDX-License-Identifier: MIT
#include "group_membership.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace bno055tool {

// Looks for the group in two places, the user database under the real user id and the credentials
// of the running process, and combines the answers. In each test a failed lookup counts as not a
// member.
bool userInGroupDatabase(gid_t gid) {
    const passwd* user = ::getpwuid(::getuid());
    if (user == nullptr) return false;
    // The group entry often doesn't list users who have it as their primary group.
    if (user->pw_gid == gid) return true;
    const group* entry = ::getgrgid(gid);
    if (entry == nullptr) return false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (user->pw_name == std::string(*member)) return true;
    }
    return false;
}

bool processHoldsGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    // A size of 0 stores nothing and returns the number of supplementary groups.
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    if (got < 0) return false;
    groups.resize(static_cast<std::size_t>(got));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool loginPredatesGroup(gid_t gid) { return userInGroupDatabase(gid) && !processHoldsGroup(gid); }

}  // namespace bno055tool
