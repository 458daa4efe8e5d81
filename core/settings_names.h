// The organisation every program of the system keeps its Qt settings store under; each program
// (and each relay port, each local-mode profile) adds an application name of its own.
#pragma once

namespace krv {

inline constexpr char kSettingsOrganization[] = "brennholt";

} // namespace krv
