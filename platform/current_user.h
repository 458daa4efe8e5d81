// The name of the user this process runs as, from the password database.
#pragma once

#include <QString>

namespace krv {

// The effective user's login name; empty when the password database has none for it.
QString currentUserName();

} // namespace krv
