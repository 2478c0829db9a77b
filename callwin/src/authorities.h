#pragma once
// The call window's own certificate database. Chromium on Linux takes the authorities of the NSS database
// under $HOME/.pki/nssdb as roots beside its built-in ones, so the call window's chromium gets a home of
// its own (the profile folder) whose database holds exactly the authorities of the "--ca" file, made afresh
// at every start. Chromium then judges every service's chain itself, on the connection it uses; no
// certificate error is ever answered with "continue".
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace browser {

// The database's folder inside a home.
std::filesystem::path authority_database(const std::filesystem::path& home);

// The database made anew under home with these certificates (DER) as authorities for servers, and nothing
// else; without any, an empty one.
win::Status seed_authorities(const std::filesystem::path& home, const std::vector<std::string>& roots);

// The environment chromium runs in: ours with HOME at home. What the desktop finds through the old home
// (the X authority file, the configuration, cache and data folders) is named for it where we have it
// only by default, so that moving the home changes nothing else.
std::vector<std::string> browser_environment(char** ours, const std::filesystem::path& home);

}  // namespace browser
