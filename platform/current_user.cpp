#include "platform/current_user.h"

#include <pwd.h>
#include <unistd.h>

namespace krv {

QString currentUserName()
{
    passwd entry{};
    passwd* found = nullptr;
    char text[1024];
    if (::getpwuid_r(::geteuid(), &entry, text, sizeof text, &found) != 0 || found == nullptr)
        return {};
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace krv
