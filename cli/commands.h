/*
 * Declares the entry points of the subcommands, whose results main() returns as exit statuses.
 */
#pragma once
#include <string>
#include <vector>

int run_command(const std::vector<std::string>& args);
int bench_command(const std::vector<std::string>& args);
