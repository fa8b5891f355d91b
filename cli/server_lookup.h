// Relay names that do not exist stop the command at once; names that cannot be looked up now
// (no network yet, as before boarding) are left to the engine, which keeps retrying.
#pragma once
#include <string_view>

#include "core/result.h"

corvane::Result<corvane::Unit> check_server_names_exist(std::string_view server_list);
